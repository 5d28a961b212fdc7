#pragma once

#include "foundation/Result.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/UploadRuntime.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace qv {

class QAgent;
class QAgentUpload;

// The Agent's handling of upload jobs: makes a job for every hand-over (or
// refuses one whose IDs cannot become names, reporting each item failed),
// keeps it in the Agent's job list and starts it, passes the jobs' reports on
// to the main app, takes finished and cancelled jobs out of the list, and
// turns the bookmark files left in the shared container into jobs at start-up
// and for each retry.
//
// A job whose pass ended with failures stays in the list while it waits for
// its retry; when the retry runs, the new job (if its files are still listed)
// joins the list first and then the waiting job leaves it, so the list
// empties, agentCanTerminate: true goes out and a waiting termination happens
// also when there was nothing left to retry.
//
// Owned by QAgent, which forwards to it; everything runs on the main thread.
class UploadCoordinator final : public QAgentUploadDelegate
{
public:
    // Jobs store through the Agent's services and wait retryDelay before a retry.
    UploadCoordinator(QAgent& agent, std::chrono::milliseconds retryDelay);
    ~UploadCoordinator() override;
    UploadCoordinator(const UploadCoordinator&) = delete;
    UploadCoordinator& operator=(const UploadCoordinator&) = delete;

    // The hand-over: agentCanTerminate: false, a new job with its thumbnails
    // and bookmark file, appended to the list and started.
    void uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID);
    // Cancels the meeting's first job, tells the main app uploadCancelled:,
    // takes the job out of the list and runs postUploadAction.
    void cancelUploadForMeetingID(const QString& meetingID);
    // Hands over every bookmark file left in the shared container.
    void checkForLocalPendingUploads();
    // The first job in the list for this meeting ID, or none.
    QAgentUpload* uploadWithUUID(const QString& meetingID) const;
    // Whether any job in the list is uploading.
    bool isUploading() const;

    // --- What the jobs report ---
    void uploadProgressed(const QVariantMap& progress) override;
    void uploadSucceeded(const QVariantMap& report) override;
    void uploadFailed(const QVariantMap& report) override;
    void uploadComplete(const QVariantMap& note) override;
    void uploadTryAgain(const QString& jobKey, const QAgentUpload* waitingJob) override;
    qint64 storageUsage() const override;
    void setStorageUsage(qint64 bytes) override;
    QString storageString() const override;
    QString storageStringFromUsedBytes(qint64 bytes) const override;

private:
    void relayLog(const char* selector, const QString& format, std::initializer_list<QVariant> arguments);
    void refuse(const QVariantList& content, const QString& meetingID, const Error& reason);
    // Takes the job out of the list (postUploadAction runs); with no such job only postUploadAction runs.
    void removeFromList(const QAgentUpload* job);

    QAgent& m_agent;
    std::chrono::milliseconds m_retryDelay;
    // Every job made, to stop them when the Agent goes before a job's last request has ended.
    std::vector<std::weak_ptr<QAgentUpload>> m_made;
};

} // namespace qv
