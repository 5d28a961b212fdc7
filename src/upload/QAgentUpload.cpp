#include "upload/QAgentUpload.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "net/ReadableFile.h"
#include "upload/Identifiers.h"
#include "upload/JobFiles.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/Thumbnails.h"
#include "upload/UploadLedger.h"
#include "upload/UploadPlanner.h"
#include "upload/UploadProgress.h"
#include "upload/UploadReports.h"
#include "upload/storage/S3Client.h"
#include "wire/UploadKeys.h"

#include <QTimer>
#include <QUrl>

namespace qv {
namespace {

// The error the storage client gives for a body file it cannot open, found
// before the request is made.
Result<void> readable(const QString& path)
{
    if (Result<ReadableFile> file = openForReading(path); !file) {
        return file.error();
    }
    return {};
}

} // namespace

// One upload plan entry while its parts travel.
struct QAgentUpload::Entry
{
    qint64 itemId = 0; // in the ledger
    QVariantMap uploadInfo;
    int parts = 1;
    int ended = 0;
    bool mainStored = false;
    bool thumbStored = false;
    QString thumbKey;
    quint64 thumbSize = 0;
    // What the main app hears of the item, held back until every item before
    // it has ended: its failure reports in the order they came, then its
    // success report (kept in the ledger under reportId).
    bool finished = false;
    QList<QVariantMap> failureReports;
    std::optional<QVariantMap> successReport;
    qint64 reportId = 0;
};

QAgentUpload::QAgentUpload(QAgentUploadDelegate* owner, const QVariantList& items,
    upload::SharedContainer container, const Clock& clock, upload::UploadRuntime runtime)
    : agent(owner)
    , content(items)
    , m_container(std::move(container))
    , m_clock(&clock)
    , m_runtime(runtime)
{
    systemLog(operationText("QAgentUpload", "initWithAgent:content:", QStringLiteral("AGENT: %s content %@"),
        {QVariant(content)}));
    contentThumbnails = thumbnailsFromContent();
}

QAgentUpload::~QAgentUpload()
{
    // The last owner may let go inside the retry timer's own signal.
    if (m_retryTimer) {
        m_retryTimer->stop();
        m_retryTimer.release()->deleteLater();
    }
    // After cancel() the transport calls none of their handlers, which name this job.
    // A job that goes while it runs (the Agent ends) leaves its multipart
    // uploads open, for the next start to continue.
    for (const quint64 id : m_inFlight.keys()) {
        if (m_state == State::Cancelled) {
            s3Manager().cancel(id);
        } else {
            s3Manager().abandon(id);
        }
    }
}

// --- The ledger ---

void QAgentUpload::setLedger(upload::UploadLedger* ledger, qint64 jobId, QList<qint64> itemIds)
{
    m_ledger = ledger;
    m_ledgerJob = jobId;
    m_itemIds = std::move(itemIds);
}

QStringList QAgentUpload::keysStoredOrInFlight() const
{
    QStringList keys = uploadedPaths;
    for (const QString& key : m_inFlight) {
        if (!keys.contains(key)) {
            keys << key;
        }
    }
    return keys;
}

// --- Running ---

storage::S3Client& QAgentUpload::s3Manager() const
{
    Q_ASSERT(m_runtime.storage);
    return *m_runtime.storage;
}

void QAgentUpload::start()
{
    m_state = State::Running;
    totalSize += upload::contentSize(content, contentThumbnails);
    startedAtMs = m_clock->monotonicMs();
    uploadNext();
}

void QAgentUpload::uploadNext()
{
    if (m_stepping) {
        // An entry ended inside the running step (a file that cannot be read,
        // an item without a plan): the step goes on in its loop.
        m_stepAgain = true;
        return;
    }
    // Reports may take the job out of the Agent's list; its owner destroys it
    // only on a later turn of the event loop.
    m_stepping = true;
    do {
        m_stepAgain = false;
        takeStep();
    } while (m_stepAgain);
    m_stepping = false;
}

void QAgentUpload::takeStep()
{
    if (m_state == State::Cancelled) {
        // The clean-up waits for the last request in flight (of any item).
        if (m_inFlight.isEmpty()) {
            cancel();
        }
        return;
    }
    if (!agent || m_state != State::Running) {
        return;
    }
    if (content.isEmpty()) {
        if (m_entriesInFlight > 0) {
            return; // the pass ends with the last item in flight
        }
        if (!failedContent.isEmpty()) {
            retryUpload();
            return;
        }
        m_state = State::Completed;
        if (m_runtime.backoff) {
            m_runtime.backoff->forget(userIDAndMeetingID());
        }
        agent->uploadComplete(*this, upload::completionNote(meetingID));
        return;
    }
    if (m_entriesInFlight >= std::max(1, m_runtime.itemsInFlight)) {
        return; // the next item goes when one in flight has ended
    }
    // One item per turn of the step's loop; the loop takes the next while there is room.
    m_stepAgain = true;

    const QVariantMap item = content.takeFirst().toMap();
    const qint64 itemId = m_itemIds.isEmpty() ? 0 : m_itemIds.takeFirst();
    auto entry = std::make_shared<Entry>();
    entry->itemId = itemId;
    m_unreported.push_back(entry);
    const Result<QVariantMap> planned = parseContent(item);
    if (!planned) {
        reportUnplannable(entry, item, planned.error());
        uploadNext();
        return;
    }
    ++m_entriesInFlight;
    entry->uploadInfo = planned->value(plan::uploadInfo).toMap();
    const QString fromPath = planned->value(plan::fromPath).toString();
    const bool hasThumb = planned->contains(plan::thumbPath);
    QString toPath = planned->value(plan::toPath).toString();
    QString toThumbPath = planned->value(plan::toThumbPath).toString();
    std::optional<upload::MultipartRecord> resumed;
    if (m_ledger && itemId != 0) {
        // The keys are the item's for good: every attempt, before and after a
        // restart, stores to the same objects.
        const upload::SendingKeys keys
            = m_ledger->beginSending(itemId, toPath, hasThumb ? toThumbPath : QString());
        toPath = keys.key;
        toThumbPath = keys.thumbKey;
        resumed = multipartRecords().resumableForKey(toPath, fromPath, s3Manager());
        if (keys.sentBefore && !resumed) {
            // An earlier attempt may have begun an upload whose id it never
            // learnt (its answer lost to a kill): the service is asked first.
            abortUnrecordedUploads(entry, *planned, toPath, toThumbPath);
            return;
        }
    } else {
        // A multipart upload of the file begun by an earlier run goes on under its key.
        resumed = multipartRecords().resumableFor(fromPath, s3Manager(), m_resumedUploads);
        if (resumed) {
            m_resumedUploads.insert(resumed->state.uploadId);
            toPath = resumed->key;
        }
    }
    sendEntry(entry, *planned, toPath, toThumbPath, resumed);
}

void QAgentUpload::abortUnrecordedUploads(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath)
{
    auto id = std::make_shared<quint64>(0);
    *id = s3Manager().listMultipartUploads(toPath,
        [this, id, entry, planned, toPath, toThumbPath](
            const Result<storage::MultipartUploadListing>& listing) {
            m_inFlight.remove(*id);
            if (listing) {
                for (const storage::OpenMultipartUpload& open : listing->uploads) {
                    if (open.key == toPath) {
                        systemLog(formatText(
                            QStringLiteral(
                                "AGENT: aborting the multipart upload %@ of %@, which no record holds"),
                            {open.uploadId, open.key}));
                        s3Manager().abortMultipartUpload(open.key, open.uploadId, [](bool) {});
                    }
                }
            }
            if (endIfCancelled(entry)) {
                return;
            }
            // A failed look leaves what it could not see for the next start.
            sendUnlessStored(entry, planned, toPath, toThumbPath);
        });
    m_inFlight.insert(*id, toPath);
}

bool QAgentUpload::endIfCancelled(const std::shared_ptr<Entry>& entry)
{
    if (m_state != State::Cancelled) {
        return false;
    }
    // Asked about before it went: nothing of it was sent.
    entry->parts = 1;
    partEnded(entry);
    return true;
}

void QAgentUpload::sendUnlessStored(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath)
{
    const QString fromPath = planned.value(plan::fromPath).toString();
    auto id = std::make_shared<quint64>(0);
    *id = s3Manager().findStored(fromPath, toPath,
        [this, id, entry, planned, fromPath, toPath, toThumbPath](const std::optional<HttpResponse>& stored) {
            m_inFlight.remove(*id);
            if (endIfCancelled(entry)) {
                return;
            }
            if (!stored) {
                sendEntry(entry, planned, toPath, toThumbPath, std::nullopt);
                return;
            }
            // An earlier attempt stored it, and a kill took the answer: it is not sent again.
            systemLog(formatText(
                QStringLiteral("AGENT: %@ already holds %@; it is not sent again"), {toPath, fromPath}));
            const bool hasThumb = planned.contains(plan::thumbPath);
            entry->parts = hasThumb ? 2 : 1;
            if (hasThumb) {
                sendThumbnail(entry, planned, toThumbPath);
            }
            partSucceeded(entry, fromPath, toPath, false, *stored);
        });
    m_inFlight.insert(*id, toPath);
}

void QAgentUpload::sendEntry(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
    const QString& toPath, const QString& toThumbPath, const std::optional<upload::MultipartRecord>& resumed)
{
    const QString fromPath = planned.value(plan::fromPath).toString();
    const bool hasThumb = planned.contains(plan::thumbPath);
    const Result<void> mainReadable = readable(fromPath);
    // The thumbnail of a main file that cannot be read would belong to nothing: it is not sent.
    entry->parts = hasThumb && mainReadable ? 2 : 1;
    if (!mainReadable) {
        partFailed(entry, fromPath, toPath, false, mainReadable.error());
        return;
    }
    sendPart(entry, fromPath, toPath, false, resumed);
    if (hasThumb) {
        sendThumbnail(entry, planned, toThumbPath);
    }
}

void QAgentUpload::sendThumbnail(
    const std::shared_ptr<Entry>& entry, const QVariantMap& planned, const QString& toThumbPath)
{
    const QString thumbPath = planned.value(plan::thumbPath).toString();
    if (const Result<void> thumbReadable = readable(thumbPath); !thumbReadable) {
        partFailed(entry, thumbPath, toThumbPath, true, thumbReadable.error());
    } else {
        sendPart(entry, thumbPath, toThumbPath, true);
    }
}

void QAgentUpload::sendPart(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const std::optional<upload::MultipartRecord>& resumed)
{
    systemLog(operationText("QAgentUpload", "uploadPath:to:uploadInfo:isThumb:completeCount:",
        QStringLiteral("AGENT: %s fromPath %@ toPath %@ uploadInfo %@ isThumb %d"),
        {fromPath, toPath, QVariant(entry->uploadInfo), isThumb ? 1 : 0}));
    // The handlers name the job; it cancels its requests in flight when it goes.
    auto id = std::make_shared<quint64>(0);
    auto finished = [this, id] {
        m_inFlight.remove(*id);
        m_sentInFlight.remove(*id);
    };
    storage::S3Client::Resumable resumable;
    if (!isThumb) {
        resumable = multipartRecords().resumable(fromPath, toPath, resumed);
        m_resumablePaths.append(fromPath);
    }
    *id = s3Manager().putObjectFromFile(
        fromPath, toPath,
        [this, entry, fromPath, toPath, isThumb, finished](const HttpResponse& response) {
            finished();
            partSucceeded(entry, fromPath, toPath, isThumb, response);
        },
        [this, entry, fromPath, toPath, isThumb, finished](const Error& error) {
            finished();
            partFailed(entry, fromPath, toPath, isThumb, error);
        },
        [this, id](qint64, qint64 bytesSent, qint64) { requestProgressed(*id, bytesSent); },
        std::move(resumable));
    m_inFlight.insert(*id, toPath);
}

void QAgentUpload::requestProgressed(quint64 id, qint64 bytesSent)
{
    if (!reporting() || !m_inFlight.contains(id)) {
        return;
    }
    m_sentInFlight.insert(id, std::max<qint64>(bytesSent, 0));
    uploadProgressed(bytesInFlight());
}

qint64 QAgentUpload::bytesInFlight() const
{
    qint64 sum = 0;
    for (const qint64 sent : m_sentInFlight) {
        sum += sent;
    }
    return sum;
}

void QAgentUpload::uploadProgressed(qint64 bytesSent)
{
    if (!reporting()) {
        return;
    }
    bytesSent = std::max<qint64>(bytesSent, 0);
    currentSize = uploadedSize + quint64(bytesSent);
    updateProgressValues();
    const QVariantMap progress = upload::progressRecord(jobProgress(),
        agent->storageStringFromUsedBytes(upload::addedUsage(agent->storageUsage(), bytesSent)));
    agent->uploadProgressed(progress);
    if (upload::progressWriteDue(lastProgressWrite, m_clock->monotonicMs(), percentDone)) {
        writeProgressDictionary(progress);
    }
}

upload::JobProgress QAgentUpload::jobProgress() const
{
    return {meetingID, percentDone, timeLeft};
}

void QAgentUpload::updateProgressValues()
{
    percentDone = upload::fractionDone(currentSize, totalSize);
    timeLeft = upload::secondsLeft(percentDone, m_clock->monotonicMs() - startedAtMs);
}

void QAgentUpload::addStorageUsage(qint64 bytes)
{
    if (agent) {
        agent->setStorageUsage(upload::addedUsage(agent->storageUsage(), bytes));
    }
}

void QAgentUpload::partSucceeded(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const HttpResponse& response)
{
    const QUrl& url = response.url;
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload success isThumb %d ----- URL %@"),
        {toPath, isThumb ? 1 : 0, url.toString()}));
    // Stored objects are listed even after a cancellation, so that the clean-up deletes them too.
    uploadedPaths.append(toPath);
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    if (!m_ledger) {
        removeDiskContentForPath(fromPath);
    }
    // The bytes the object holds: the file as the storage client opened it.
    const quint64 size = quint64(std::max<qint64>(response.storedSize, 0));
    uploadedSize += size;
    addStorageUsage(upload::clampedToInt64(size));
    currentSize = uploadedSize + quint64(bytesInFlight());
    updateProgressValues();
    const QString address = url.toString(QUrl::FullyEncoded);
    if (isThumb) {
        entry->thumbStored = true;
        entry->thumbKey = toPath;
        entry->thumbSize = size;
        entry->uploadInfo.insert(QAgentUploadInfoThumbSizeKey, size);
        entry->uploadInfo.insert(QAgentUploadInfoToThumbPathKey, address);
    } else {
        entry->mainStored = true;
        entry->uploadInfo.insert(QAgentUploadInfoFileSizeKey, size);
        entry->uploadInfo.insert(QAgentUploadInfoToPathKey, address);
    }
    const quint64 count = entry->uploadInfo.value(QAgentUploadInfoUploadedCountKey).toULongLong();
    entry->uploadInfo.insert(QAgentUploadInfoUploadedCountKey, count + 1);
    partEnded(entry);
}

void QAgentUpload::partFailed(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const Error& error)
{
    Q_UNUSED(isThumb)
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    // The request's bytes do not count as done, also not in the progress file.
    currentSize = uploadedSize + quint64(bytesInFlight());
    updateProgressValues();
    failedContent.append(entry->uploadInfo.value(QAgentUploadInfoUploadKey));
    m_pass.noteFailure(error);
    entry->failureReports.append(upload::failureReport(jobProgress(), fromPath, error));
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload error: %@"),
        {toPath, formatText(QStringLiteral("%@ (%ld)"), {error.description, qint64(error.code)})}));
    partEnded(entry);
}

void QAgentUpload::partEnded(const std::shared_ptr<Entry>& entry)
{
    entry->ended += 1;
    if (entry->ended < entry->parts) {
        return;
    }
    --m_entriesInFlight;
    entryEnded(*entry);
    uploadNext();
}

void QAgentUpload::entryEnded(Entry& entry)
{
    upload::removeTemporaries(entry.uploadInfo); // whatever the outcome, cancelled or not
    entry.finished = true;
    if (!reporting()) {
        return;
    }
    if (entry.mainStored) {
        m_pass.noteStored();
        entry.successReport = upload::successReport(jobProgress(), agent->storageString(), entry.uploadInfo);
        if (m_ledger) {
            // Out of the ledger and kept for the main app in one step, at
            // once, even while the report waits for its turn: a kill now
            // neither sends it again nor loses its report.
            entry.reportId = m_ledger->itemStored(m_ledgerJob, entry.itemId, meetingID, *entry.successReport);
        }
    } else if (entry.thumbStored) {
        // The main file failed: its thumbnail would be an object no report names.
        uploadedPaths.removeOne(entry.thumbKey);
        addStorageUsage(-upload::clampedToInt64(entry.thumbSize));
        deleteStored(entry.thumbKey);
    }
    reportInOrder();
}

void QAgentUpload::reportInOrder()
{
    while (!m_unreported.empty() && m_unreported.front()->finished) {
        const std::shared_ptr<Entry> entry = m_unreported.front();
        m_unreported.pop_front();
        // A report may cancel the job: nothing goes after that.
        for (const QVariantMap& failure : std::as_const(entry->failureReports)) {
            if (reporting()) {
                agent->uploadFailed(upload::withProgress(failure, jobProgress()));
            }
        }
        if (!entry->successReport || !reporting()) {
            continue;
        }
        QVariantMap report = upload::withProgress(*entry->successReport, jobProgress());
        report.insert(QAgentUploadProgressSpaceLeftKey, agent->storageString());
        if (m_ledger) {
            agent->uploadStored(*this, report, entry->reportId);
        } else {
            agent->uploadSucceeded(report);
        }
    }
}

void QAgentUpload::deleteStored(const QString& key)
{
    systemLog(formatText(QStringLiteral("AGENT: deleting from S3: %@"), {key}));
    s3Manager().deleteObject(
        key, [](const HttpResponse&) {},
        [key](
            const Error&) { systemLog(formatText(QStringLiteral("AGENT:  deletion failure: %@"), {key})); });
}

void QAgentUpload::reportUnplannable(
    const std::shared_ptr<Entry>& entry, const QVariantMap& item, const Error& problem)
{
    systemLog(operationText("QAgentUpload", "uploadNext",
        QStringLiteral("AGENT: %s item not uploaded: %@ %@"), {problem.description, QVariant(item)}));
    failedContent.append(item);
    m_pass.noteFailure(problem);
    entry->failureReports.append(upload::itemFailureReport(jobProgress(), item, problem));
    entry->finished = true;
    reportInOrder();
}

void QAgentUpload::retryUpload()
{
    if (m_state != State::Running) {
        return;
    }
    const bool nothingListed = m_ledger
        ? !m_ledger->pendingJob(m_ledgerJob).has_value()
        : pendingBookmarkUploads(m_container).value(userIDAndMeetingID()).toList().isEmpty();
    if (nothingListed) {
        // A retry would find nothing to hand over again: the job ends now.
        m_state = State::Completed;
        if (m_runtime.backoff) {
            m_runtime.backoff->forget(userIDAndMeetingID());
        }
        agent->uploadTryAgain(*this);
        return;
    }
    m_state = State::WaitingForRetry;
    const QString jobKey = userIDAndMeetingID();
    m_retryDelay = m_runtime.backoff ? m_runtime.backoff->delayAfter(jobKey, m_pass, m_runtime.retryDelay)
                                     : m_runtime.retryDelay;
    systemLog(
        formatText(QStringLiteral("AGENT: %@ retries in %ld ms"), {jobKey, qint64(m_retryDelay->count())}));
    m_retryDue = m_clock->now().addMSecs(qint64(m_retryDelay->count()));
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    m_retryTimer->setInterval(*m_retryDelay);
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, m_retryTimer.get(), [this] {
        if (m_state == State::WaitingForRetry && agent) {
            m_state = State::Completed;
            agent->uploadTryAgain(*this);
        }
    });
    m_retryTimer->start();
    agent->uploadWaitingForRetry(*this);
}

void QAgentUpload::retryNow()
{
    if (m_state == State::WaitingForRetry && m_retryTimer) {
        m_retryTimer->start(0);
    }
}

bool QAgentUpload::isWaitingForRetry() const
{
    return m_state == State::WaitingForRetry;
}

std::optional<QDateTime> QAgentUpload::retryDue() const
{
    if (m_state != State::WaitingForRetry) {
        return std::nullopt;
    }
    return m_retryDue;
}

std::optional<Qt::TimerType> QAgentUpload::retryTimerType() const
{
    if (!m_retryTimer) {
        return std::nullopt;
    }
    return m_retryTimer->timerType();
}

void QAgentUpload::markCancelled()
{
    // A completed job keeps what it stored: the main app was told of it.
    if (m_state == State::Completed || m_state == State::Cancelled) {
        return;
    }
    m_state = State::Cancelled;
    if (m_retryTimer) {
        m_retryTimer->stop();
    }
    if (m_inFlight.isEmpty()) {
        cancel();
        return;
    }
    // What is in flight ends, but nothing more goes out: a multipart upload
    // sends no further part, and is aborted when its parts in flight are done.
    for (const quint64 id : m_inFlight.keys()) {
        s3Manager().stop(id);
    }
}

void QAgentUpload::cancel()
{
    if (m_state != State::Cancelled || m_cleanedUp) {
        return;
    }
    m_cleanedUp = true;
    // With a ledger, what the job stored was recorded for deletion at the
    // cancel, and its owner deletes it now that nothing is in flight.
    if (!m_ledger) {
        for (const QString& stored : std::as_const(uploadedPaths)) {
            deleteStored(stored);
        }
        removeBookmarkContent();
        // Uploads begun by an earlier run for files this job had not reached yet.
        multipartRecords().abortAllBut(m_resumablePaths, s3Manager());
    }
    if (m_runtime.backoff) {
        m_runtime.backoff->forget(userIDAndMeetingID());
    }
    if (agent) {
        agent->uploadEnded(*this);
    }
}

// --- Planning ---

std::optional<QString> QAgentUpload::pathFromNormalBookmarkData(const QVariant& bookmarkData)
{
    return upload::pathFromNormalBookmarkData(bookmarkData);
}

Result<QVariantMap> QAgentUpload::parseContent(const QVariantMap& item)
{
    return upload::planItem(item, {userID, meetingID, contentThumbnails, meetingLogoFolder});
}

// --- Files in the shared container ---

QString QAgentUpload::userIDAndMeetingID() const
{
    return upload::jobKey(userID, meetingID);
}

upload::JobFiles QAgentUpload::files() const
{
    return upload::JobFiles(m_container, userIDAndMeetingID());
}

upload::MultipartRecords QAgentUpload::multipartRecords() const
{
    return upload::MultipartRecords(m_container, userIDAndMeetingID());
}

void QAgentUpload::saveBookmarkContentToDisk()
{
    files().saveBookmarks(upload::filePaths(content));
}

void QAgentUpload::removeDiskContentForPath(const QString& path)
{
    files().removeBookmarkForPath(path);
}

void QAgentUpload::removeBookmarkContent()
{
    files().removeBookmarks();
}

void QAgentUpload::writeProgressDictionary(const QVariantMap& progress)
{
    if (!progress.contains(QAgentUploadUUIDKey)) {
        return;
    }
    files().writeProgress(progress);
    lastProgressWrite = m_clock->monotonicMs();
}

QVariantMap QAgentUpload::pendingBookmarkUploads(const upload::SharedContainer& container)
{
    return upload::JobFiles::pendingBookmarkUploads(container);
}

// --- Thumbnails ---

QHash<QString, QByteArray> QAgentUpload::thumbnailsFromContent() const
{
    return upload::thumbnailPNGs(upload::filePaths(content));
}

std::optional<Image> QAgentUpload::thumbnailAtPath(const QString& path)
{
    return upload::thumbnailAtPath(path);
}

std::optional<Image> QAgentUpload::iconAtPath(const QString& path, QSizeF size)
{
    return upload::iconAtPath(path, size);
}

} // namespace qv
