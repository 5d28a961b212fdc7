#include "core/UploadCoordinator.h"

#include "core/QAgent.h"
#include "core/Services.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "upload/Identifiers.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUpload.h"
#include "upload/SharedContainer.h"
#include "upload/UploadReports.h"
#include "upload/storage/S3Client.h"
#include "wire/UploadKeys.h"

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
    m_agent.app().agentCanTerminate(false);
    Services& services = m_agent.services();
    services.storage().setInMeeting(m_inMeeting);
    auto job = std::make_unique<QAgentUpload>(this, content, services.sharedContainer(), services.clock(),
        upload::UploadRuntime {&services.storage(), m_retryDelay,
            int(services.settings().integer(QStringLiteral("s3.items_in_flight"))), &m_backoff});
    job->userID = userID;
    job->meetingID = meetingID;
    job->saveBookmarkContentToDisk();
    QAgentUpload& started = *m_jobs.emplace_back(std::move(job));
    started.start();
    m_agent.updateUploadToolTip();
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
    for (auto& job : cancelled) {
        QAgentUpload& cancelling = *m_cancelling.emplace_back(std::move(job));
        // Ends at once (uploadEnded) unless requests are in flight.
        cancelling.markCancelled();
    }
    listChanged();
}

void UploadCoordinator::checkForLocalPendingUploads()
{
    Services& services = m_agent.services();
    services.sharedContainer().removeCutShortWrites();
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(services.sharedContainer());
    // Multipart uploads of an earlier run that no job will continue are not left open.
    upload::MultipartRecords::abortUnneeded(services.sharedContainer(), pending, services.storage());
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        if (const auto ids = splitJobKey(it.key())) {
            uploadContent(it.value().toList(), ids->first, ids->second);
        }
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
    return std::size_t(std::count_if(
        m_jobs.begin(), m_jobs.end(), [](const auto& job) { return !job->isWaitingForRetry(); }));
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
    if (!m_jobs.empty() || !m_cancelling.empty()) {
        m_agent.services().storage().setInMeeting(inMeeting);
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

void UploadCoordinator::uploadFailed(const QVariantMap& report)
{
    relayLog("uploadFailed:", QStringLiteral("AGENT: %s %@"), {QVariant(report)});
    m_agent.app().uploadFailed(report);
}

void UploadCoordinator::uploadComplete(const QAgentUpload& job, const QVariantMap& note)
{
    relayLog("uploadComplete:", QStringLiteral("AGENT: %s %@"), {QVariant(note)});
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
    const QString jobKey = waiting->userIDAndMeetingID();
    destroySoon(std::move(waiting));
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(m_agent.services().sharedContainer());
    const auto found = pending.constFind(jobKey);
    if (found != pending.constEnd()) {
        if (const auto ids = splitJobKey(jobKey)) {
            uploadContent(found->toList(), ids->first, ids->second);
        }
    }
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
