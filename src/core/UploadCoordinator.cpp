#include "core/UploadCoordinator.h"

#include "core/AgentUploadJob.h"
#include "core/QAgent.h"
#include "core/Services.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "upload/Identifiers.h"
#include "upload/QAgentUpload.h"
#include "upload/SharedContainer.h"
#include "upload/UploadReports.h"
#include "wire/UploadKeys.h"

#include <algorithm>

namespace qv {
namespace {

// A job as the Agent's list holds it.
class ListedUpload final : public AgentUploadJob
{
public:
    explicit ListedUpload(std::shared_ptr<QAgentUpload> job)
        : m_job(std::move(job))
    { }
    QString meetingID() const override { return m_job->meetingID; }
    QAgentUpload* job() const { return m_job.get(); }

private:
    std::shared_ptr<QAgentUpload> m_job;
};

const ListedUpload* listed(const std::unique_ptr<AgentUploadJob>& entry)
{
    return dynamic_cast<const ListedUpload*>(entry.get());
}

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
{ }

UploadCoordinator::~UploadCoordinator()
{
    for (const auto& made : m_made) {
        if (const auto job = made.lock()) {
            job->detach();
        }
    }
}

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
    auto job = std::make_shared<QAgentUpload>(this, content, services.sharedContainer(), services.clock(),
        upload::UploadRuntime {&services.storage(), m_retryDelay});
    job->userID = userID;
    job->meetingID = meetingID;
    job->saveBookmarkContentToDisk();
    m_made.erase(
        std::remove_if(m_made.begin(), m_made.end(), [](const auto& made) { return made.expired(); }),
        m_made.end());
    m_made.push_back(job);
    m_agent.appendUpload(std::make_unique<ListedUpload>(job));
    job->start();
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
    QAgentUpload* job = uploadWithUUID(meetingID);
    if (job) {
        job->markCancelled();
    }
    relayLog("cancelUploadForMeetingID:", QStringLiteral("AGENT: %s %@ upload: %@"),
        {meetingID,
            job ? QVariant(formatText(QStringLiteral("<QAgentUpload %@>"), {job->userIDAndMeetingID()}))
                : QVariant()});
    m_agent.app().uploadCancelled(QVariantMap {{QAgentUploadUUIDKey, meetingID}});
    removeFromList(job);
}

void UploadCoordinator::checkForLocalPendingUploads()
{
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(m_agent.services().sharedContainer());
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        if (const auto ids = splitJobKey(it.key())) {
            uploadContent(it.value().toList(), ids->first, ids->second);
        }
    }
}

QAgentUpload* UploadCoordinator::uploadWithUUID(const QString& meetingID) const
{
    for (const auto& entry : m_agent.uploads()) {
        if (const ListedUpload* upload = listed(entry); upload && upload->job()->meetingID == meetingID) {
            return upload->job();
        }
    }
    return nullptr;
}

bool UploadCoordinator::isUploading() const
{
    return std::any_of(m_agent.uploads().begin(), m_agent.uploads().end(), [](const auto& entry) {
        const ListedUpload* upload = listed(entry);
        return !upload || upload->job()->isUploading();
    });
}

void UploadCoordinator::removeFromList(const QAgentUpload* job)
{
    const AgentUploadJob* found = nullptr;
    for (const auto& entry : m_agent.uploads()) {
        if (const ListedUpload* upload = listed(entry); upload && job && upload->job() == job) {
            found = entry.get();
            break;
        }
    }
    // takeUpload runs postUploadAction for a job it took; without one it runs here.
    if (!found || !m_agent.takeUpload(found)) {
        m_agent.postUploadAction();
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

void UploadCoordinator::uploadComplete(const QVariantMap& note)
{
    relayLog("uploadComplete:", QStringLiteral("AGENT: %s %@"), {QVariant(note)});
    removeFromList(uploadWithUUID(note.value(QAgentUploadUUIDKey).toString()));
}

void UploadCoordinator::uploadTryAgain(const QString& jobKey, const QAgentUpload* waitingJob)
{
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(m_agent.services().sharedContainer());
    const auto found = pending.constFind(jobKey);
    if (found != pending.constEnd()) {
        if (const auto ids = splitJobKey(jobKey)) {
            uploadContent(found->toList(), ids->first, ids->second);
        }
    }
    if (waitingJob) {
        const bool listedNow = std::any_of(
            m_agent.uploads().begin(), m_agent.uploads().end(), [waitingJob](const auto& entry) {
                const ListedUpload* upload = listed(entry);
                return upload && upload->job() == waitingJob;
            });
        if (listedNow) {
            removeFromList(waitingJob);
        }
    }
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
