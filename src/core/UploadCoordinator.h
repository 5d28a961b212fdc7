#pragma once

#include "foundation/Result.h"
#include "upload/MultipartAborts.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/RetryBackoff.h"
#include "upload/UploadRuntime.h"

#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

namespace qv {

namespace upload {
class BookmarkFileWriter;
class UploadLedger;
} // namespace upload

class QAgent;
class QAgentUpload;

// The Agent's upload jobs and their handling. The coordinator owns every job
// outright and is the only place that adds or removes one: it makes a job for
// every hand-over (or refuses one whose IDs cannot become names, reporting
// each item failed) and starts it, passes the jobs' reports on to the main
// app, and turns the bookmark files left in the shared container into jobs at
// start-up and for each retry.
//
// Listed jobs are those that are made, running or waiting for their retry. A
// job leaves the list when it completes (by its own identity, whatever other
// job of its meeting is listed), when its retry is due (the new job for the
// files still listed joins first), or when its meeting is cancelled. A job
// waiting for its retry sends nothing and keeps its files in the shared
// container: it does not keep the Agent from ending. Each time a job leaves
// the list or starts waiting for its retry and no listed job runs, the Agent
// hears noUploadJobRunning().
//
// A cancelled job whose requests are still in flight is kept, unlisted, until
// they have ended and it has deleted what they stored. A job that leaves is
// destroyed on the next turn of the event loop (it may be the caller); its
// destruction stops its retry and cancels its requests, after which the
// transport calls none of its handlers: that is how late callbacks of a job
// that has gone are dropped.
//
// Owned by QAgent, which forwards to it; everything runs on the main thread.
class UploadCoordinator final : public QAgentUploadDelegate
{
public:
    // Jobs store through the Agent's services and wait retryDelay before a
    // retry, longer after passes refused for good (RetryBackoff.h).
    UploadCoordinator(QAgent& agent, std::chrono::milliseconds retryDelay);
    ~UploadCoordinator() override;
    UploadCoordinator(const UploadCoordinator&) = delete;
    UploadCoordinator& operator=(const UploadCoordinator&) = delete;

    // The hand-over: agentCanTerminate: false, a new job with its thumbnails
    // and bookmark file, listed and started.
    void uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID);
    // Cancels every listed job of the meeting, tells the main app
    // uploadCancelled: and takes the jobs out of the list.
    void cancelUploadForMeetingID(const QString& meetingID);
    // At start-up: takes up every job the ledger holds items of, and hands
    // over the bookmark files no ledger job accounts for (written by an Agent
    // before the ledger, or left when the ledger was lost); deletes what
    // cancelled jobs left stored; aborts multipart uploads no item needs.
    void checkForLocalPendingUploads();
    // A main app has linked: the reports kept for it go now, oldest first, each once.
    void mainAppLinked();
    // The first listed job for this meeting ID, or none.
    QAgentUpload* uploadWithUUID(const QString& meetingID) const;
    // The number of listed jobs, those waiting for their retry too.
    std::size_t jobCount() const { return m_jobs.size(); }
    // The number of listed jobs not waiting for their retry (nor, made before
    // the storage client's secret was known, for that); the Agent may end when it is 0.
    std::size_t runningJobCount() const;
    // Whether any listed job is uploading: one not waiting for its retry.
    bool isUploading() const { return runningJobCount() > 0; }
    // What the listed jobs are doing, one dictionary each, in list order:
    // "userID", "meetingID", "state" ("starting", "running" or "waiting"),
    // "itemsLeft", "bytesTotal", "bytesSent", and for a waiting job
    // "retryAt" (ISO 8601, UTC) and "retryInMs".
    QVariantList jobStatus() const;
    // The multipart uploads recorded in the shared container, one dictionary
    // per job key that has any: "jobKey", "uploads", "parts" (stored so far).
    // At most kStatusRecordFiles files are read.
    QVariantList multipartStatus() const;
    static constexpr qsizetype kStatusRecordFiles = 256;
    // The network has become reachable: every listed job waiting for its
    // retry makes it now; running jobs go on as they are.
    void networkBecameReachable();
    // The main app reports a meeting, or none: the storage client's upper
    // rate follows, for the uploads in flight too.
    void setInMeeting(bool inMeeting);
    // The storage client's secret has come from the Secret Service (or is
    // known to be missing): the jobs made meanwhile start, and the aborts and
    // deletions held back go out.
    void storageSecretSettled();

    // --- What the jobs report ---
    void uploadProgressed(const QVariantMap& progress) override;
    void uploadSucceeded(const QVariantMap& report) override;
    void uploadFailed(const QVariantMap& report) override;
    void uploadStored(const QAgentUpload& job, const QVariantMap& report, qint64 keptReportId) override;
    void uploadComplete(const QAgentUpload& job, const QVariantMap& note) override;
    void uploadTryAgain(const QAgentUpload& job) override;
    void uploadWaitingForRetry(const QAgentUpload& job) override;
    void uploadEnded(const QAgentUpload& job) override;
    qint64 storageUsage() const override;
    void setStorageUsage(qint64 bytes) override;
    QString storageString() const override;
    QString storageStringFromUsedBytes(qint64 bytes) const override;

private:
    using Jobs = std::vector<std::unique_ptr<QAgentUpload>>;

    void relayLog(const char* selector, const QString& format, std::initializer_list<QVariant> arguments);
    void refuse(const QVariantList& content, const QString& meetingID, const Error& reason);
    // The ledger, opened on first use (in the shared container, or in memory without one).
    upload::UploadLedger& ledger();
    upload::BookmarkFileWriter& bookmarkFiles();
    // Makes, lists and starts a job for ledger job `jobId`: the given content,
    // each item with its ledger item (0 for content the ledger does not keep).
    void startJob(const QVariantList& content, const QString& userID, const QString& meetingID, qint64 jobId,
        QList<qint64> itemIds);
    // A job for the ledger job's items still to store; none when none is left.
    void resumeLedgerJob(qint64 jobId);
    // The pending bookmark uploads (by job key) that no ledger job accounts for.
    QVariantMap unrecordedUploads(const QVariantMap& pending);
    // Cancels the listed ledger jobs whose bookmark file is gone.
    void withdrawRemovedBookmarkJobs(const QVariantMap& pending);
    // Writes again the bookmark files of the jobs the ledger keeps.
    void rewriteLedgerBookmarkFiles(const QVariantMap& pending, const QVariantMap& unrecorded);
    // Passes a kept report to the linked main app; the ledger lets it go once it has left.
    void deliver(const QVariantMap& report, qint64 keptReportId);
    // Sends the deletions cancelled jobs left, a few at a time.
    void deleteCancelled();
    void deleteMoreCancelled();
    static constexpr qsizetype kDeletionsInFlight = 4;
    // Takes the job out of `from` and destroys it soon; none when it is not there.
    std::unique_ptr<QAgentUpload> take(Jobs& from, const QAgentUpload& job);
    void destroySoon(std::unique_ptr<QAgentUpload> job);
    // After jobs have left the list or one started waiting for its retry (or a
    // cancellation found none): the Agent's notice when no listed job runs.
    void listChanged();
    // Whether the storage client must not be made yet: its secret is still
    // asked of the Secret Service.
    bool storageWaits() const;

    QAgent& m_agent;
    std::chrono::milliseconds m_retryDelay;
    bool m_inMeeting = false;
    // The retry delays of the jobs' passes refused for good, by job key.
    upload::RetryBackoff m_backoff;
    // Made, running or waiting for their retry, in the order they were made.
    Jobs m_jobs;
    // Cancelled, with requests still in flight.
    Jobs m_cancelling;
    // Gone, destroyed by m_reaper.
    Jobs m_gone;
    std::unique_ptr<upload::UploadLedger> m_ledger;
    std::unique_ptr<upload::BookmarkFileWriter> m_bookmarkFiles;
    // Kept reports sent to the main app and not yet written out.
    QSet<qint64> m_reportsOnTheirWay;
    // Deletions on their way; whether a failure holds the rest back.
    QSet<QString> m_deleting;
    bool m_deletionsHeld = false;
    // The aborts of multipart uploads earlier runs left open.
    std::unique_ptr<upload::MultipartAborts> m_aborts;
    // The keys of the start-up aborts, held while the storage client waits for its secret.
    std::optional<QSet<QString>> m_heldAborts;
    bool m_checkedPending = false;
    QTimer m_reaper;
};

} // namespace qv
