#pragma once

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "upload/Image.h"
#include "upload/MultipartRecords.h"
#include "upload/RetryBackoff.h"
#include "upload/SharedContainer.h"
#include "upload/UploadReports.h"
#include "upload/UploadRuntime.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

class QTimer;

namespace qv {

namespace upload {
class JobFiles;
class UploadLedger;
} // namespace upload

class QAgentUploadDelegate;

// One upload job: the content items of one hand-over for one user and meeting,
// carried into the bucket a few items at a time (UploadRuntime::itemsInFlight),
// or one at a time.
//
//              start                 list done, nothing failed
//     made ----------> running ---------------------------------> completed
//                       |   ^  \         (completion note)
//        plan + send    |   |   \ list done, items failed
//        next item      v   |    `------------------------------> waiting for retry
//                  item in flight                                  (retry in 45 s,
//                   (1 or 2 parts)                                 or longer: RetryBackoff.h)
//
//     cancelled: set by the Agent in any state but completed; the end of the
//     requests in flight runs the clean-up (delete what was stored, drop the
//     bookmark file), then the job tells its owner uploadEnded.
//
// Completed covers a pass without failures (the completion note), a retry
// that has become due, and a pass with failures that leaves nothing for a
// retry to hand over (uploadTryAgain at once). A completed job does nothing
// more and never deletes anything. The job's state is the one source of
// these facts; its reports name it, so that its owner removes exactly it.
//
// The job runs its steps here; what it plans, the files it keeps in the
// shared container, the records it reports and its progress arithmetic live
// in UploadPlanner.h, JobFiles.h, UploadReports.h and UploadProgress.h.
//
// Made on the main thread (its thumbnails are made at once, in parallel) and
// used only there. Owned by one owner (the Agent's upload coordinator), which
// destroys it only outside its calls; destruction stops the retry and cancels
// the requests in flight, whose handlers then never run.
//
// Running: the job sends one entry at a time (or up to itemsInFlight of
// them), its one or two parts at once, and takes the next item once per
// entry, when every part it sent has ended. Entries end in whatever order
// their requests end, but are reported in the list's order: what an item has
// to tell (its failure reports, then its success report, and with a ledger
// its leaving the bookmark file) waits, in memory, until every item before
// it has ended, an item that failed at planning too. What must last does not
// wait: a stored item leaves the ledger, its report kept, the moment it is
// stored. The progress counts the bytes sent of
// every request in flight, and the pass ends (completion note or retry) when
// the last entry has ended. The entry's
// main object decides its report: stored, it gets one success report (with
// the thumbnail's URL and size when that was stored too); a thumbnail stored
// for a main file that failed is deleted again, so that nothing stays in the
// bucket that no report names. Every failed request gets its failure report.
// A file that cannot be opened fails inside the step that would have sent it
// (the thumbnail of an unreadable main file is not sent at all); the steps run
// in a loop, so any number of such files takes no stack.
//
// Cancelled: a job with requests in flight cleans up when they have ended, and
// deletes also what they stored; a job waiting for its retry stops the retry
// and cleans up at once.
//
// Planning: an item of no known kind, a file item whose bookmark leads to no
// file, and every item of a job whose IDs cannot become names have no plan
// entry (parseContent gives the error instead). The job makes no request for
// such an item; it lists the item among its failed items and reports it
// failed to the main app with that error, so that the main app learns of it
// and the job does not claim completion.
class QAgentUpload
{
public:
    QAgentUpload(QAgentUploadDelegate* agent, const QVariantList& content, upload::SharedContainer container,
        const Clock& clock = Clock::system(), upload::UploadRuntime runtime = {});
    ~QAgentUpload();
    QAgentUpload(const QAgentUpload&) = delete;
    QAgentUpload& operator=(const QAgentUpload&) = delete;

    // Properties, in the order the job declares them.
    QString userID;
    QString meetingID;
    std::optional<qint64> lastProgressWrite; // on the clock's monotonicMs()
    QAgentUploadDelegate* agent = nullptr;
    QVariantList content;
    QHash<QString, QByteArray> contentThumbnails; // local path -> PNG data
    // The items of this pass that were not stored, each once: an item counts
    // as stored once its file is, whatever became of its thumbnail.
    QVariantList failedContent;
    QStringList uploadedPaths;
    quint64 timeLeft = 0;
    float percentDone = 0.0F;
    qint64 startedAtMs = 0; // on the clock's monotonicMs()
    quint64 totalSize = 0;
    quint64 uploadedSize = 0;
    quint64 currentSize = 0;
    std::optional<QString> meetingLogoFolder;

    enum class State {
        Made,
        Running,
        WaitingForRetry,
        Completed,
        Cancelled,
    };
    State state() const { return m_state; }
    // Running or waiting for its retry.
    bool isUploading() const { return m_state == State::Running || m_state == State::WaitingForRetry; }
    bool isCancelled() const { return m_state == State::Cancelled; }

    // --- The ledger ---

    // The job's entry in the upload ledger and the ledger item of each of
    // its content items, in order (0 for content the ledger does not keep).
    // With a ledger, each item's keys are recorded before its first byte and
    // reused by every later attempt, and a stored item leaves the ledger with
    // its report kept (uploadStored); the bookmark file is the ledger's
    // writer's, never the job's. Without one (set before start()), the job
    // keeps its own bookmark file as it goes.
    void setLedger(upload::UploadLedger* ledger, qint64 jobId, QList<qint64> itemIds);
    qint64 ledgerJob() const { return m_ledgerJob; }
    // The keys this job stored and those its requests in flight may store.
    QStringList keysStoredOrInFlight() const;

    // --- Running ---

    // Sums the bytes to send, notes the start and takes the first step.
    void start();
    // The storage client of a job made without one (its secret was still
    // to come); before start().
    void setStorage(storage::S3Client* storage) { m_runtime.storage = storage; }
    bool hasStorage() const { return m_runtime.storage != nullptr; }
    // The job's next step: the clean-up of a cancelled job, the retry of a pass
    // with failures, the next entry, or the completion note. Called while a
    // step runs, it only makes that step go on once more (no recursion).
    void uploadNext();
    // A progress report: bytesSent of the requests in flight so far, all together.
    void uploadProgressed(qint64 bytesSent);
    // percentDone and timeLeft from the byte counts and the time since start
    // on the monotonic clock (see UploadProgress.h).
    void updateProgressValues();
    // At the end of a pass with failures: schedules the Agent's uploadTryAgain:
    // after the retry delay (a precise timer; longer for passes refused for
    // good, see RetryBackoff.h) and tells the Agent uploadWaitingForRetry, or
    // calls uploadTryAgain at once when the job's bookmark file lists nothing
    // to hand over again.
    void retryUpload();
    // The clean-up of a cancelled job: deletes every stored object in the order
    // it was stored, and the bookmark file, then tells the Agent uploadEnded.
    // Runs once, and only for a cancelled job.
    void cancel();
    // Cancels a job that has not completed: the job reports nothing more. With
    // nothing in flight (waiting for the retry, not yet started) the retry is
    // stopped and the clean-up runs now; otherwise the requests in flight are
    // stopped without being cut (a multipart upload sends no further part) and
    // the clean-up runs when they have ended. A completed job stays as it is.
    void markCancelled();

    // A job waiting for its retry makes it now, from the event loop, instead
    // of at the end of its delay (the network came back); any other job is
    // left as it is.
    void retryNow();

    bool isWaitingForRetry() const;
    // When the retry the job waits for is due, on its clock; none unless it waits.
    std::optional<QDateTime> retryDue() const;
    // Items not yet stored: still to take, in flight, or failed in this pass.
    qsizetype itemsLeft() const { return content.size() + m_entriesInFlight + failedContent.size(); }
    // The kind of the retry timer, once a retry was scheduled.
    std::optional<Qt::TimerType> retryTimerType() const;
    bool hasRequestsInFlight() const { return !m_inFlight.isEmpty(); }
    // Items whose requests have not all ended (at most the runtime's itemsInFlight).
    int itemsInFlight() const { return m_entriesInFlight; }
    // The delay of the retry the job waits for (or waited for), once its
    // pass ended with failures; before that, the runtime's base delay.
    std::chrono::milliseconds retryDelay() const { return m_retryDelay.value_or(m_runtime.retryDelay); }
    // The storage client of the job: its runtime's.
    storage::S3Client& s3Manager() const;

    // --- Planning ---

    // The upload plan entry of one content item ("fromPath", "toPath",
    // optionally "thumbPath" and "toThumbPath", "uploadInfo"), writing the
    // pictures it has only in memory to the temporary folder first. An error
    // for an item of no known kind, a file item whose bookmark leads to no
    // file, or a job whose IDs cannot become names (upload::planItem).
    Result<QVariantMap> parseContent(const QVariantMap& item);

    // The absolute path a plain bookmark leads to; none when it leads nowhere.
    static std::optional<QString> pathFromNormalBookmarkData(const QVariant& bookmarkData);

    // --- Files in the shared container ---

    // The job key, "userID+meetingID".
    QString userIDAndMeetingID() const;
    // Writes the job's bookmark file afresh from its content list (security-scoped
    // bookmarks of the file items that resolve), or leaves none when there is none.
    void saveBookmarkContentToDisk();
    // Drops the first entry leading to exactly this path from the bookmark file.
    void removeDiskContentForPath(const QString& path);
    // Deletes the job's bookmark file.
    void removeBookmarkContent();
    // Replaces the job's progress file with the record, under the progress lock;
    // sets lastProgressWrite whether the write succeeded or not. A record without
    // "QAgentUploadUUIDKey" writes nothing.
    void writeProgressDictionary(const QVariantMap& progress);
    // Every bookmark file of the container: job key -> content items, each
    // holding only a fresh plain "QAgentUploadSourceBookmarkKey".
    static QVariantMap pendingBookmarkUploads(const upload::SharedContainer& container);

    // --- Thumbnails ---

    // Path -> PNG thumbnail for the job's bookmarked image files (see Thumbnails.h).
    QHash<QString, QByteArray> thumbnailsFromContent() const;
    static std::optional<Image> thumbnailAtPath(const QString& path);
    static std::optional<Image> iconAtPath(const QString& path, QSizeF size);

    const upload::SharedContainer& sharedContainer() const { return m_container; }
    const Clock& clock() const { return *m_clock; }

private:
    struct Entry;
    void takeStep();
    void requestProgressed(quint64 id, qint64 bytesSent);
    // Bytes sent so far of the requests still in flight, all together.
    qint64 bytesInFlight() const;
    // Sends a planned entry: its main file, and its thumbnail beside it.
    void sendEntry(const std::shared_ptr<Entry>& entry, const QVariantMap& planned, const QString& toPath,
        const QString& toThumbPath, const std::optional<upload::MultipartRecord>& resumed);
    // Aborts the multipart uploads the service has open under the entry's key
    // that no record holds, then sends the entry.
    void abortUnrecordedUploads(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
        const QString& toPath, const QString& toThumbPath);
    // The entry's thumbnail, when it can be read (else its failure).
    void sendThumbnail(
        const std::shared_ptr<Entry>& entry, const QVariantMap& planned, const QString& toThumbPath);
    // Ends an entry that waited for an answer about its key, when the job was
    // cancelled meanwhile; whether it did.
    bool endIfCancelled(const std::shared_ptr<Entry>& entry);
    // Sends the entry unless its key already holds exactly its file.
    void sendUnlessStored(const std::shared_ptr<Entry>& entry, const QVariantMap& planned,
        const QString& toPath, const QString& toThumbPath);
    // A main file's multipart upload is kept in the job's multipart record,
    // continuing `resumed` when there is one.
    void sendPart(const std::shared_ptr<Entry>& entry, const QString& fromPath, const QString& toPath,
        bool isThumb, const std::optional<upload::MultipartRecord>& resumed = std::nullopt);
    void partSucceeded(const std::shared_ptr<Entry>& entry, const QString& fromPath, const QString& toPath,
        bool isThumb, const HttpResponse& response);
    void partFailed(const std::shared_ptr<Entry>& entry, const QString& fromPath, const QString& toPath,
        bool isThumb, const Error& error);
    void partEnded(const std::shared_ptr<Entry>& entry);
    void entryEnded(Entry& entry);
    // Tells the Agent what the items at the head of the list that have ended
    // have to tell, up to the first still in flight.
    void reportInOrder();
    // Whether reports still go to the Agent: not after a cancellation.
    bool reporting() const { return m_state != State::Cancelled && agent != nullptr; }
    void reportUnplannable(
        const std::shared_ptr<Entry>& entry, const QVariantMap& item, const Error& problem);
    void deleteStored(const QString& key);
    upload::JobProgress jobProgress() const;
    void addStorageUsage(qint64 bytes);
    upload::JobFiles files() const;
    upload::MultipartRecords multipartRecords() const;

    upload::SharedContainer m_container;
    upload::UploadLedger* m_ledger = nullptr;
    qint64 m_ledgerJob = 0;
    // The ledger items of the content items not yet taken, in order.
    QList<qint64> m_itemIds;
    const Clock* m_clock;
    upload::UploadRuntime m_runtime;
    // Requests in flight: transfer -> destination key.
    QHash<quint64, QString> m_inFlight;
    // The local files whose uploads went out resumable: their multipart uploads end with their requests.
    QStringList m_resumablePaths;
    // The recorded multipart uploads this job continues, one per item.
    QSet<QString> m_resumedUploads;
    // Bytes each of them has sent so far, once it has reported.
    QHash<quint64, qint64> m_sentInFlight;
    // Plan entries whose parts have not all ended.
    int m_entriesInFlight = 0;
    // The items taken from the list whose reports have not gone, in list order.
    std::deque<std::shared_ptr<Entry>> m_unreported;
    State m_state = State::Made;
    std::unique_ptr<QTimer> m_retryTimer;
    std::optional<std::chrono::milliseconds> m_retryDelay;
    std::optional<QDateTime> m_retryDue;
    // What this pass met so far, for the retry delay.
    upload::PassOutcome m_pass;
    bool m_stepping = false;
    bool m_stepAgain = false;
    bool m_cleanedUp = false;
};

} // namespace qv
