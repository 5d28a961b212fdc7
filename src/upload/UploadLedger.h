#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

// The upload ledger: every file item of every hand-over, from the hand-over
// until its report has reached the main app, in one SQLite database (WAL,
// synchronous FULL) of the Agent's own in the shared container
// ("UploadLedger/ledger.sqlite3"). It is the one record of what is still to
// send; the bookmark files ("UploadContent/<job key>") are written from it
// for whoever reads them.
//
//   jobs     one row per hand-over: its user and meeting
//   items    one row per file item still to store: the job, its place in the
//            hand-over, the path and the security-scoped bookmark it came
//            with, the object keys once chosen (before the first byte goes),
//            and whether bytes may have gone (sending)
//   reports  success reports not yet written to a linked main app
//   held     (a temporary table, in memory) stored items whose reports their
//            job still holds back: it lets them go in its list's order
//   deletions keys of a cancelled job's objects still to delete on the service
//
// An item moves from items to reports in one transaction, so a kill leaves
// it either still to send (under the same keys) or stored and still to
// report, never both and never neither. A cancel drops the cancelled jobs'
// items and records what they may have stored in the same transaction.
//
// A file that is no ledger (or that SQLite finds damaged) is moved aside as
// "ledger.sqlite3.damaged" and a new one begun; without a shared container
// the ledger lives in memory and keeps nothing past the process. Every call
// runs on the main thread; a failed write is logged and the call goes on as
// if it had worked, so an upload never stops for it.
namespace qv::upload {

struct LedgerItem
{
    qint64 id = 0;
    QString path;
    QByteArray bookmark; // security-scoped, as the bookmark file lists it
    QString key; // empty until chosen
    QString thumbKey;
    bool sending = false;
};

struct LedgerJob
{
    qint64 id = 0;
    QString userID;
    QString meetingID;
    std::vector<LedgerItem> items; // still to store, in hand-over order
    // Its files are in its bookmark file (markListed). A listed job whose
    // bookmark file is gone at a start was withdrawn by whoever removed it;
    // one not yet listed was cut short between the two writes and goes on.
    bool listed = false;
};

// An item's keys as recorded, and whether an earlier attempt may have sent bytes to them.
struct SendingKeys
{
    QString key;
    QString thumbKey;
    bool sentBefore = false;
};

struct KeptReport
{
    qint64 id = 0;
    QString meetingID;
    QVariantMap report;
};

class StatementCache;

class UploadLedger
{
public:
    // The ledger at `location` (made with its folder when missing); an empty
    // location keeps the ledger in memory.
    static std::unique_ptr<UploadLedger> open(const QString& location);
    ~UploadLedger();
    UploadLedger(const UploadLedger&) = delete;
    UploadLedger& operator=(const UploadLedger&) = delete;

    // Whether it is kept on disk.
    bool isDurable() const { return m_durable; }

    // A new job with its file items (path, security-scoped bookmark), in order.
    LedgerJob addJob(
        const QString& userID, const QString& meetingID, const QList<std::pair<QString, QByteArray>>& files);
    // Every job with items still to store, oldest first.
    std::vector<LedgerJob> pendingJobs() const;
    std::optional<LedgerJob> pendingJob(qint64 jobId) const;
    // Whether any job of this user and meeting is recorded.
    bool hasJobs(const QString& userID, const QString& meetingID) const;
    // The bookmarks of every item still to store of the user's and meeting's
    // jobs, oldest job first, each in hand-over order.
    QList<QByteArray> pendingBookmarks(const QString& userID, const QString& meetingID) const;

    // Records the item's keys where none are recorded yet and marks it as
    // sending; gives the keys recorded (main, thumbnail), which later
    // attempts reuse.
    SendingKeys beginSending(qint64 itemId, const QString& key, const QString& thumbKey);
    // The item of job `jobId` is stored: it leaves the ledger and its report
    // is kept, in one transaction. An item id of 0 (content the ledger does
    // not hold) keeps the report alone. Gives the report's id. The report is
    // held back until reportReleased: till then the item is still listed
    // (pendingBookmarks) and its report is not among keptReports(). What is
    // held back lives in memory only, so a new process holds nothing back.
    qint64 itemStored(qint64 jobId, qint64 itemId, const QString& meetingID, const QVariantMap& report);
    // The job lets the stored item's report go to the main app (it does so in
    // its list's order): the item is no longer listed.
    void reportReleased(qint64 reportId);
    // The item can never be sent (its file is gone for good): it leaves.
    void dropItem(qint64 itemId);
    // Drops a job that has no item left.
    void dropJobIfDone(qint64 jobId);
    // The job's files are in its bookmark file (LedgerJob::listed).
    void markListed(qint64 jobId);
    // Drops every job that has no item left.
    void forgetEndedJobs();

    // Cancels jobs: they and their items go, and so do the reports they hold
    // back, and `keys` (what they stored or their requests in flight may
    // store) are recorded for deletion with the keys of their items that may
    // have sent bytes, in one transaction.
    void cancelJobs(const QList<qint64>& jobIds, const QStringList& keys);
    // Keys recorded for deletion, oldest first, at most `limit` of them.
    QStringList pendingDeletions(qsizetype limit = 1'000'000) const;
    void deletionDone(const QString& key);
    // The job key ("user+meeting") of the job a deletion came from.
    QString deletionOwner(const QString& key) const;

    // Reports not yet written to a main app, oldest first.
    std::vector<KeptReport> keptReports() const;
    void reportDelivered(qint64 reportId);

    // Every key of an item that may have sent bytes (for the start's look at
    // what the service holds).
    QStringList sendingKeys() const;

private:
    explicit UploadLedger(sqlite3* db, bool durable);

    sqlite3* m_db = nullptr;
    std::unique_ptr<StatementCache> m_statements;
    bool m_durable = false;
};

} // namespace qv::upload
