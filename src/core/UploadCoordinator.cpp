#include "core/UploadCoordinator.h"

#include "core/QAgent.h"
#include "core/Services.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/OwnFiles.h"
#include "upload/BookmarkFileWriter.h"
#include "upload/Identifiers.h"
#include "upload/JobFiles.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUpload.h"
#include "upload/SharedContainer.h"
#include "upload/UploadLedger.h"
#include "upload/UploadPlanner.h"
#include "upload/UploadProgress.h"
#include "upload/UploadReports.h"
#include "upload/UploadTemporaries.h"
#include "upload/storage/S3Client.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QDir>

#include <algorithm>

namespace qv {
namespace {

// The job key split at its first "+": user ID and meeting ID; none without a "+".
std::optional<std::pair<QString, QString>> splitJobKey(const QString& jobKey)
{
    const qsizetype plus = jobKey.indexOf(QLatin1Char('+'));
    if (plus < 0) {
        return std::nullopt;
    }
    return std::make_pair(jobKey.left(plus), jobKey.mid(plus + 1));
}

// The storage keys of the multipart uploads the jobs' items continue.
QSet<QString> multipartKeysOf(const std::vector<upload::LedgerJob>& jobs)
{
    QSet<QString> keys;
    for (const upload::LedgerJob& job : jobs) {
        for (const upload::LedgerItem& item : job.items) {
            if (!item.key.isEmpty()) {
                keys.insert(item.key);
            }
        }
    }
    return keys;
}

} // namespace

UploadCoordinator::UploadCoordinator(QAgent& agent, std::chrono::milliseconds retryDelay)
    : m_agent(agent)
    , m_retryDelay(retryDelay)
{
    m_reaper.setSingleShot(true);
    m_reaper.setInterval(0);
    QObject::connect(&m_reaper, &QTimer::timeout, [this] { m_gone.clear(); });
}

UploadCoordinator::~UploadCoordinator() = default;

void UploadCoordinator::relayLog(
    const char* selector, const QString& format, std::initializer_list<QVariant> arguments)
{
    m_agent.agentLog(operationText("QAgent", selector, format, arguments), false, false);
}

void UploadCoordinator::uploadContent(
    const QVariantList& content, const QString& userID, const QString& meetingID)
{
    relayLog("uploadContent:forUserID:meetingID:", QStringLiteral("AGENT: %s   %@"), {QVariant(content)});
    if (const Result<void> usable = upload::checkJobIdentifiers(userID, meetingID); !usable) {
        refuse(content, meetingID, usable.error());
        return;
    }
    // The file items go to the ledger, each with the security-scoped bookmark
    // that the bookmark file lists; other content lives in this job only.
    QList<std::pair<QString, QByteArray>> files;
    QList<int> filePositions;
    for (qsizetype i = 0; i < content.size(); ++i) {
        const QVariantMap item = content.at(i).toMap();
        if (!item.contains(QAgentUploadSourceBookmarkKey)) {
            continue;
        }
        const QVariant handedOver = item.value(QAgentUploadSourceBookmarkKey);
        const auto path = upload::pathFromNormalBookmarkData(handedOver);
        // The bookmark as it came, so that a path's bytes stay in it.
        const QByteArray scoped
            = path ? bookmark::withScope(handedOver.toByteArray(), bookmark::Scope::Security) : QByteArray();
        if (!scoped.isEmpty()) {
            files.append({*path, scoped});
            filePositions.append(int(i));
        }
    }
    const upload::LedgerJob recorded = ledger().addJob(userID, meetingID, files);
    QList<qint64> itemIds(content.size(), 0);
    for (std::size_t i = 0; i < recorded.items.size(); ++i) {
        itemIds[filePositions.at(qsizetype(i))] = recorded.items[i].id;
    }
    bookmarkFiles().write(userID, meetingID);
    ledger().markListed(recorded.id);
    startJob(content, userID, meetingID, recorded.id, itemIds);
}

void UploadCoordinator::startJob(const QVariantList& content, const QString& userID, const QString& meetingID,
    qint64 jobId, QList<qint64> itemIds)
{
    m_agent.app().agentCanTerminate(false);
    Services& services = m_agent.services();
    // Until its secret is known there is no storage client: the job is
    // listed, and starts with the others once the Secret Service answers.
    const bool waits = storageWaits();
    if (!waits) {
        services.storage().setInMeeting(m_inMeeting);
    }
    auto job = std::make_unique<QAgentUpload>(this, content, services.sharedContainer(), services.clock(),
        upload::UploadRuntime {waits ? nullptr : &services.storage(), m_retryDelay,
            int(services.settings().integer(QStringLiteral("s3.items_in_flight"))), &m_backoff});
    job->userID = userID;
    job->meetingID = meetingID;
    job->setLedger(&ledger(), jobId, std::move(itemIds));
    QAgentUpload& started = *m_jobs.emplace_back(std::move(job));
    if (waits) {
        // Like a job waiting for its retry it sends nothing and keeps its
        // files: it does not keep the Agent from ending.
        systemLog(
            formatText(QStringLiteral("AGENT: %@ waits for s3.secret_access_key from the Secret Service"),
                {started.userIDAndMeetingID()}));
        listChanged();
        return;
    }
    started.start();
    m_agent.updateUploadToolTip();
}

void UploadCoordinator::resumeLedgerJob(qint64 jobId)
{
    const std::optional<upload::LedgerJob> recorded = ledger().pendingJob(jobId);
    if (!recorded) {
        ledger().dropJobIfDone(jobId);
        return;
    }
    QVariantList content;
    QList<qint64> itemIds;
    for (const upload::LedgerItem& item : recorded->items) {
        if (const auto contentItem = upload::JobFiles::contentItemOfStoredBookmark(item.bookmark)) {
            content.append(*contentItem);
            itemIds.append(item.id);
        } else {
            systemLog(
                formatText(QStringLiteral("AGENT: %@ can no longer be read; it is not sent"), {item.path}));
            ledger().dropItem(item.id);
        }
    }
    bookmarkFiles().write(recorded->userID, recorded->meetingID);
    if (content.isEmpty()) {
        ledger().dropJobIfDone(jobId);
        return;
    }
    relayLog("uploadContent:forUserID:meetingID:", QStringLiteral("AGENT: %s   %@"), {QVariant(content)});
    startJob(content, recorded->userID, recorded->meetingID, jobId, itemIds);
}

upload::UploadLedger& UploadCoordinator::ledger()
{
    if (!m_ledger) {
        const auto folder = m_agent.services().sharedContainer().ledgerURL();
        m_ledger = upload::UploadLedger::open(folder.value_or(QString()));
    }
    return *m_ledger;
}

upload::BookmarkFileWriter& UploadCoordinator::bookmarkFiles()
{
    if (!m_bookmarkFiles) {
        m_bookmarkFiles
            = std::make_unique<upload::BookmarkFileWriter>(m_agent.services().sharedContainer(), ledger());
    }
    return *m_bookmarkFiles;
}

void UploadCoordinator::refuse(const QVariantList& content, const QString& meetingID, const Error& reason)
{
    systemLog(operationText("QAgent",
        "uploadContent:forUserID:meetingID:", QStringLiteral("AGENT: %s refused: %@"), {reason.description}));
    for (const QVariant& value : content) {
        uploadFailed(upload::itemFailureReport({meetingID}, value.toMap(), reason));
    }
}

void UploadCoordinator::cancelUploadForMeetingID(const QString& meetingID)
{
    const QAgentUpload* first = uploadWithUUID(meetingID);
    relayLog("cancelUploadForMeetingID:", QStringLiteral("AGENT: %s %@ upload: %@"),
        {meetingID,
            first ? QVariant(formatText(QStringLiteral("<QAgentUpload %@>"), {first->userIDAndMeetingID()}))
                  : QVariant()});
    // Told first: nothing the cancelled jobs still do reaches the main app.
    m_agent.app().uploadCancelled(QVariantMap {{QAgentUploadUUIDKey, meetingID}});
    Jobs cancelled;
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if ((*it)->meetingID == meetingID) {
            cancelled.push_back(std::move(*it));
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
    // Dropped for good before any request goes: a quit, a kill or a restart
    // from here on sends none of it, and what it may have stored is deleted.
    QList<qint64> jobIds;
    QStringList keys;
    for (const auto& job : cancelled) {
        jobIds << job->ledgerJob();
        keys << job->keysStoredOrInFlight();
    }
    if (!cancelled.empty()) {
        ledger().cancelJobs(jobIds, keys);
        QSet<QString> users;
        for (const auto& job : cancelled) {
            users.insert(job->userID);
        }
        for (const QString& userID : users) {
            bookmarkFiles().write(userID, meetingID);
        }
    }
    for (auto& job : cancelled) {
        QAgentUpload& cancelling = *m_cancelling.emplace_back(std::move(job));
        // Ends at once (uploadEnded) unless requests are in flight.
        cancelling.markCancelled();
    }
    listChanged();
}

void UploadCoordinator::checkForLocalPendingUploads()
{
    m_checkedPending = true;
    upload::removeStaleTemporaries(); // before any job plans
    Services& services = m_agent.services();
    const upload::SharedContainer& container = services.sharedContainer();
    container.removeCutShortWrites();
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(container);
    const QVariantMap unrecorded = unrecordedUploads(pending);
    withdrawRemovedBookmarkJobs(pending);
    const std::vector<upload::LedgerJob> recorded = ledger().pendingJobs();
    // Multipart uploads of an earlier run that no item will continue are not left open.
    const QSet<QString> neededKeys = multipartKeysOf(recorded);
    m_aborts = std::make_unique<upload::MultipartAborts>(container);
    if (storageWaits()) {
        m_heldAborts = neededKeys;
    } else {
        m_aborts->start(neededKeys, services.storage());
    }
    deleteCancelled();
    for (const upload::LedgerJob& job : recorded) {
        resumeLedgerJob(job.id);
    }
    for (auto it = unrecorded.constBegin(); it != unrecorded.constEnd(); ++it) {
        if (const auto ids = splitJobKey(it.key())) {
            uploadContent(it.value().toList(), ids->first, ids->second);
        }
    }
    // The bookmark files of the jobs the ledger holds are its own lists now;
    // those whose jobs have all ended go, and so do empty ones.
    ledger().forgetEndedJobs();
    rewriteLedgerBookmarkFiles(pending, unrecorded);
}

QVariantMap UploadCoordinator::unrecordedUploads(const QVariantMap& pending)
{
    // Bookmark files that no ledger job accounts for become jobs as handed over.
    QVariantMap unrecorded;
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        const auto ids = splitJobKey(it.key());
        if (ids && !ledger().hasJobs(ids->first, ids->second)) {
            unrecorded.insert(it.key(), it.value());
        }
    }
    return unrecorded;
}

void UploadCoordinator::withdrawRemovedBookmarkJobs(const QVariantMap& pending)
{
    // Jobs whose bookmark file was removed while no Agent ran are withdrawn,
    // as a cancel withdraws them.
    const upload::SharedContainer& container = m_agent.services().sharedContainer();
    for (const upload::LedgerJob& job : ledger().pendingJobs()) {
        const QString key = upload::jobKey(job.userID, job.meetingID);
        if (job.listed && !pending.contains(key) && !upload::JobFiles(container, key).exists()) {
            systemLog(formatText(
                QStringLiteral("AGENT: the bookmark file of %@ was removed; its uploads are withdrawn"),
                {key}));
            ledger().cancelJobs({job.id}, {});
        }
    }
}

void UploadCoordinator::rewriteLedgerBookmarkFiles(const QVariantMap& pending, const QVariantMap& unrecorded)
{
    const upload::SharedContainer& container = m_agent.services().sharedContainer();
    const auto folder = container.uploadContentURL();
    if (!folder) {
        return;
    }
    for (const QString& name : QDir(*folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const auto ids = splitJobKey(name);
        if (!ids || upload::jobKeyProblem(name) || ownfiles::isSetAside(name) || unrecorded.contains(name)) {
            continue;
        }
        if (pending.contains(name) || upload::JobFiles(container, name).isEmptyList()) {
            bookmarkFiles().write(ids->first, ids->second);
        }
    }
}

void UploadCoordinator::deleteCancelled()
{
    // A new occasion (a cancelled job has ended, a start) tries again what failed.
    m_deletionsHeld = false;
    deleteMoreCancelled();
}

void UploadCoordinator::deleteMoreCancelled()
{
    if (storageWaits()) {
        return; // storageSecretSettled() sends them
    }
    Services& services = m_agent.services();
    const upload::SharedContainer& container = services.sharedContainer();
    // A few at a time, the oldest first; a failure holds the rest until the
    // next occasion rather than trying them all against a refusing service.
    const QStringList pending
        = m_deletionsHeld ? QStringList() : ledger().pendingDeletions(kDeletionsInFlight + m_deleting.size());
    for (const QString& key : pending) {
        if (m_deleting.size() >= kDeletionsInFlight) {
            break;
        }
        if (m_deleting.contains(key)) {
            continue;
        }
        m_deleting.insert(key);
        systemLog(formatText(QStringLiteral("AGENT: deleting from S3: %@"), {key}));
        const auto done = [this, key](bool deleted) {
            m_deleting.remove(key);
            if (deleted) {
                ledger().deletionDone(key);
            } else {
                systemLog(formatText(QStringLiteral("AGENT:  deletion failure: %@"), {key}));
                m_deletionsHeld = true;
            }
            deleteMoreCancelled();
        };
        // Any multipart upload still open under the key goes with it, also
        // one whose id never reached a record.
        if (const auto ids = splitJobKey(ledger().deletionOwner(key))) {
            upload::MultipartRecords(container, upload::jobKey(ids->first, ids->second))
                .abortKey(key, services.storage());
        }
        storage::S3Client& storage = services.storage();
        storage.listMultipartUploads(
            key, [&storage, key, done](const Result<storage::MultipartUploadListing>& listing) {
                if (listing) {
                    for (const storage::OpenMultipartUpload& open : listing->uploads) {
                        if (open.key == key) {
                            storage.abortMultipartUpload(open.key, open.uploadId, [](bool) {});
                        }
                    }
                }
                storage.deleteObject(
                    key, [done](const HttpResponse&) { done(true); }, [done](const Error&) { done(false); });
            });
    }
}

void UploadCoordinator::mainAppLinked()
{
    if (!m_ledger) {
        return; // nothing was kept
    }
    // Reports sent on an earlier link that had not left the Agent go again.
    m_reportsOnTheirWay.clear();
    for (const upload::KeptReport& kept : ledger().keptReports()) {
        deliver(kept.report, kept.id);
    }
}

QAgentUpload* UploadCoordinator::uploadWithUUID(const QString& meetingID) const
{
    const auto found = std::find_if(
        m_jobs.begin(), m_jobs.end(), [&meetingID](const auto& job) { return job->meetingID == meetingID; });
    return found == m_jobs.end() ? nullptr : found->get();
}

std::size_t UploadCoordinator::runningJobCount() const
{
    return std::size_t(std::count_if(m_jobs.begin(), m_jobs.end(),
        [](const auto& job) { return !job->isWaitingForRetry() && job->hasStorage(); }));
}

QVariantList UploadCoordinator::jobStatus() const
{
    QVariantList jobs;
    for (const auto& job : m_jobs) {
        const char* state = "starting";
        if (job->state() == QAgentUpload::State::Running) {
            state = "running";
        } else if (job->isWaitingForRetry()) {
            state = "waiting";
        }
        QVariantMap entry {
            {QStringLiteral("userID"), job->userID},
            {QStringLiteral("meetingID"), job->meetingID},
            {QStringLiteral("state"), QLatin1String(state)},
            {QStringLiteral("itemsLeft"), qint64(job->itemsLeft())},
            {QStringLiteral("bytesTotal"), upload::clampedToInt64(job->totalSize)},
            {QStringLiteral("bytesSent"), upload::clampedToInt64(job->uploadedSize)},
        };
        if (const std::optional<QDateTime> due = job->retryDue()) {
            entry.insert(QStringLiteral("retryAt"), due->toUTC().toString(Qt::ISODateWithMs));
            entry.insert(QStringLiteral("retryInMs"), std::max<qint64>(0, job->clock().now().msecsTo(*due)));
        }
        jobs.append(entry);
    }
    return jobs;
}

QVariantList UploadCoordinator::multipartStatus() const
{
    const upload::SharedContainer& container = m_agent.services().sharedContainer();
    const std::optional<QString> folder = container.multipartURL();
    if (!folder) {
        return {};
    }
    QStringList names = QDir(*folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    names = names.mid(0, kStatusRecordFiles);
    QVariantList records;
    for (const QString& name : std::as_const(names)) {
        if (!container.multipartURLForUUID(name)) {
            continue; // no job key: a file none of the Agent's
        }
        const upload::MultipartRecords::Contents contents = upload::MultipartRecords(container, name).read();
        qint64 parts = 0;
        for (const upload::MultipartRecord& record : contents.usable) {
            parts += qint64(record.state.parts.size());
        }
        const qint64 uploads = qint64(contents.usable.size() + contents.abortOnly.size());
        if (uploads == 0) {
            continue;
        }
        records.append(QVariantMap {{QStringLiteral("jobKey"), name}, {QStringLiteral("uploads"), uploads},
            {QStringLiteral("parts"), parts}});
    }
    return records;
}

void UploadCoordinator::networkBecameReachable()
{
    for (const auto& job : m_jobs) {
        if (job->isWaitingForRetry()) {
            systemLog(formatText(
                QStringLiteral("AGENT: the network is back; retrying %@ now"), {job->userIDAndMeetingID()}));
            job->retryNow();
        }
    }
}

void UploadCoordinator::setInMeeting(bool inMeeting)
{
    m_inMeeting = inMeeting;
    // Without a job the storage client has sent nothing, and need not be made
    // for this: the next hand-over tells it.
    if ((!m_jobs.empty() || !m_cancelling.empty()) && !storageWaits()) {
        m_agent.services().storage().setInMeeting(inMeeting);
    }
}

bool UploadCoordinator::storageWaits() const
{
    return m_agent.services().secretPending(QStringLiteral("s3.secret_access_key"));
}

void UploadCoordinator::storageSecretSettled()
{
    if (!m_checkedPending) {
        return; // the start-up's check makes the client when it comes
    }
    storage::S3Client& storage = m_agent.services().storage();
    storage.setInMeeting(m_inMeeting);
    if (m_heldAborts && m_aborts) {
        m_aborts->start(*m_heldAborts, storage);
    }
    m_heldAborts.reset();
    deleteCancelled();
    // Starting may end a job and change the list: the waiting ones first.
    std::vector<QAgentUpload*> waiting;
    for (const auto& job : m_jobs) {
        if (!job->hasStorage() && job->state() == QAgentUpload::State::Made) {
            waiting.push_back(job.get());
        }
    }
    if (!waiting.empty()) {
        m_agent.app().agentCanTerminate(false);
    }
    for (QAgentUpload* job : waiting) {
        job->setStorage(&storage);
        job->start();
    }
}

std::unique_ptr<QAgentUpload> UploadCoordinator::take(Jobs& from, const QAgentUpload& job)
{
    const auto found
        = std::find_if(from.begin(), from.end(), [&job](const auto& entry) { return entry.get() == &job; });
    if (found == from.end()) {
        return nullptr;
    }
    std::unique_ptr<QAgentUpload> taken = std::move(*found);
    from.erase(found);
    return taken;
}

void UploadCoordinator::destroySoon(std::unique_ptr<QAgentUpload> job)
{
    if (job) {
        m_gone.push_back(std::move(job));
        m_reaper.start();
    }
}

void UploadCoordinator::listChanged()
{
    m_agent.updateUploadToolTip();
    if (runningJobCount() == 0) {
        m_agent.noUploadJobRunning();
    }
}

void UploadCoordinator::uploadProgressed(const QVariantMap& progress)
{
    m_agent.setUploadTimeLeft(progress.value(QAgentUploadProgressTimeLeftKey).toULongLong());
}

void UploadCoordinator::uploadSucceeded(const QVariantMap& report)
{
    relayLog("uploadSucceeded:", QStringLiteral("AGENT uploadSucceeded: %s %@"), {QVariant(report)});
    m_agent.app().uploadSucceeded(report);
}

void UploadCoordinator::uploadStored(const QAgentUpload& job, const QVariantMap& report, qint64 keptReportId)
{
    if (keptReportId != 0) {
        ledger().reportReleased(keptReportId);
    }
    bookmarkFiles().itemLeft(job.userID, job.meetingID);
    if (!m_agent.isLinked()) {
        systemLog(formatText(QStringLiteral("AGENT: no main app linked; the report of %@ is kept for it"),
            {report.value(QAgentUploadSourcePathKey)}));
        return;
    }
    deliver(report, keptReportId);
}

void UploadCoordinator::deliver(const QVariantMap& report, qint64 keptReportId)
{
    if (m_reportsOnTheirWay.contains(keptReportId)) {
        return;
    }
    uploadSucceeded(report);
    if (keptReportId == 0) {
        return;
    }
    // Kept until its bytes have left for the main app: a kill before then
    // delivers it at the next link.
    m_reportsOnTheirWay.insert(keptReportId);
    m_agent.whenWrittenToApp([this, keptReportId] {
        m_reportsOnTheirWay.remove(keptReportId);
        ledger().reportDelivered(keptReportId);
    });
}

void UploadCoordinator::uploadFailed(const QVariantMap& report)
{
    relayLog("uploadFailed:", QStringLiteral("AGENT: %s %@"), {QVariant(report)});
    m_agent.app().uploadFailed(report);
}

void UploadCoordinator::uploadComplete(const QAgentUpload& job, const QVariantMap& note)
{
    relayLog("uploadComplete:", QStringLiteral("AGENT: %s %@"), {QVariant(note)});
    ledger().dropJobIfDone(job.ledgerJob());
    bookmarkFiles().write(job.userID, job.meetingID);
    if (auto completed = take(m_jobs, job)) {
        destroySoon(std::move(completed));
        listChanged();
    }
}

void UploadCoordinator::uploadTryAgain(const QAgentUpload& job)
{
    auto waiting = take(m_jobs, job);
    if (!waiting) {
        return;
    }
    const qint64 jobId = waiting->ledgerJob();
    destroySoon(std::move(waiting));
    // The job's own items still to store, under the keys they were given.
    resumeLedgerJob(jobId);
    listChanged();
}

void UploadCoordinator::uploadWaitingForRetry(const QAgentUpload& job)
{
    Q_UNUSED(job)
    listChanged();
}

void UploadCoordinator::uploadEnded(const QAgentUpload& job)
{
    destroySoon(take(m_cancelling, job));
    // Nothing of the job is in flight any more: what it stored can go.
    deleteCancelled();
}

qint64 UploadCoordinator::storageUsage() const
{
    return m_agent.storageUsage();
}

void UploadCoordinator::setStorageUsage(qint64 bytes)
{
    m_agent.setStorageUsage(bytes);
}

QString UploadCoordinator::storageString() const
{
    return m_agent.storageString();
}

QString UploadCoordinator::storageStringFromUsedBytes(qint64 bytes) const
{
    return m_agent.storageStringFromUsedBytes(bytes);
}

} // namespace qv
