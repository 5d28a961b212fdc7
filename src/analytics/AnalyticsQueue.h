#pragma once

#include "foundation/RelayLog.h"
#include "net/HttpClient.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace qv {
class PublicAddressLookup;
class QSegmentTracker;
class RecordJournal;
struct PublicAddress;
} // namespace qv

namespace qv {

// The analytics events the main app hands over, kept in order until the
// analytics service has taken them. Every call joins the queue (in memory and
// in the events file, an XML property list of one dictionary per event); the
// queue is sent in batches: while the network is reachable, once flushAtCalls
// calls wait or flushIntervalMs after the first of them (so a call alone goes
// within about a second), when the network becomes reachable, at start-up,
// and after a failure on a timer that backs off (calls made while a retry
// waits go with it).
//
// A call is taken or dropped when it is made: with the user default
// "disableAnalytics" set it is dropped (one log line, without its content),
// and so is one whose message would be larger than the service takes
// (segment::kMaxMessageBytes). What the queue holds already waits while the
// opt-out is set, and goes once it is cleared.
//
// Records: identify {"userID", "traits"}; track {"event", "userID" (absent
// when the call named no user), "properties"}; both with "timestamp" (the
// moment of the call, in UTC with milliseconds) and "messageId" (a UUID),
// given when the call is made and sent unchanged on every try, so the
// service drops what it already has; and "ip" and "country", the public
// address and country known when the call was made (the last lookup's), or
// for a call made while none was known, the first found after it. A record
// with "traits" is an identify record. A file without the stamps (from an
// older Agent) gets them when loaded.
//
// Answers: 2xx (or below 400) delivers. 400 and 413 are final: the service
// will never take that record, which is dropped with a line in the system log
// (a refused batch of several records is split in halves and sent again, so
// only the refused record goes). Anything else (no answer, 429, 5xx) keeps
// the records for a later pass: retryInitialMs, doubling up to retryMaxMs,
// with jitter, and never sooner than a Retry-After of a 429 or 503 asks. A
// change to reachable and start-up start a pass at once. Passes never
// overlap: one asked for while one runs follows when it ends.
//
// Sending: a pass packs the queue into batches of at most the service's
// batch size; a record larger than one call may be (from an older file) is
// dropped with a log line. Without a write key nothing is sent and every call
// is queued. Reaching the network first looks up the public address and
// country (without blocking); the pass follows the lookup.
//
// Writing: every record added is written at once, and alone: it is appended
// to the journal beside the events file ("analytics.journal", see
// RecordJournal), so adding costs the same whatever the queue holds, and a
// record taken is in the journal before the next call is read: even SIGKILL
// loses none (the journal is synced on a worker thread: a crash of the whole
// machine may lose the records of the sync under way). The events file itself
// is rewritten whole (atomically) when records are removed, coalesced (one
// when the last answer of a pass is in, and at most one per
// removalSaveInterval before); every rewrite removes the journal. A journal
// that holds as many records as the queue may (or 8 MiB) is folded in on a
// thread of its own: renamed "analytics.journal.folded" while the file is
// rewritten, removed once it is, with new records going to a new journal.
// Loading reads the file, then the folded journal, then the journal (a record
// whose messageId is there already is not taken twice; a damaged tail of a
// journal is dropped, never what comes before it) and folds the journals into
// the file; an orderly end folds them in as well, so the events file alone
// holds the queue whenever no Agent runs. A crash may send a delivered record
// again (with its messageId, so it still counts once) but never loses one. A
// write that fails (a full disk) costs nothing stored: the file is replaced
// only whole, a journal is cut back to its last whole record, and the records
// only memory holds go with a rewrite tried again every removalSaveInterval.
//
// The queue holds at most maxRecords; beyond that the oldest are dropped,
// with a line in the system log.
class AnalyticsQueue
{
public:
    struct Environment
    {
        QSegmentTracker* tracker = nullptr; // required: the analytics client
        PublicAddressLookup* lookup = nullptr; // none: no lookups
        PublicAddress* publicAddress = nullptr; // required: where the lookup's answers go
        // The reachability monitor's current answer.
        std::function<bool()> isReachable;
        RelayLog relayLog;
        int maxRecords = 10000;
        // The least time between rewrites of the file for removals, and the
        // pace of tries after a failed write (0.5 s when 0); 0: rewrite the
        // file after every removal as well.
        int removalSaveIntervalMs = 500;
        // The wait before the first retry after a failure, and its ceiling.
        int retryInitialMs = 5000;
        int retryMaxMs = 10 * 60 * 1000;
        // Online calls go out when this many wait, or this long after the first.
        int flushAtCalls = 20;
        int flushIntervalMs = 1000;
    };

    explicit AnalyticsQueue(Environment environment);
    ~AnalyticsQueue();
    AnalyticsQueue(const AnalyticsQueue&) = delete;
    AnalyticsQueue& operator=(const AnalyticsQueue&) = delete;

    // Start-up: reads the events file; a missing, unreadable or malformed
    // file (or one whose root is no list) gives an empty queue.
    void load();

    // The network flag; start-up sets it from the monitor's current answer.
    bool hasNetwork() const { return m_hasNetwork; }
    void setHasNetwork(bool reachable) { m_hasNetwork = reachable; }

    // identifyUser:withTraits: and trackEvent:user:properties:
    void identifyUser(const QString& user, const QVariantMap& traits);
    void trackEvent(const QString& event, const std::optional<QString>& user, const QVariantMap& properties);

    // The events file's path; makes sure its folder exists.
    QString analyticsPath() const;
    // Writes the whole queue to the events file, atomically, and removes the journal.
    void saveAnalytics();
    // Sends every queued record (nothing while the network is down, without
    // a write key, or while the public address is looked up).
    void sendAnalytics();
    // The reachability monitor reported: on a change to reachable, look up
    // the public address and country, then send the queue.
    void networkStateChanged();
    // The tracker has been given its write key: with the network up, as on a
    // change to reachable.
    void writeKeyArrived();

    // The queue, oldest first.
    QVariantList events() const;
    // How often the events file or its journal was written (for measurements).
    int fileWrites() const { return m_fileWrites; }
    // True while the file waits for its coalesced rewrite (removals, or
    // records a failed write left out).
    bool isRewriteDue() const { return m_rewriteDue; }
    // Answers still to come, of the batches sent.
    int pendingAnswers() const { return m_batchesInFlight; }
    // True while the public address and country are looked up.
    bool isLookingUp() const { return m_lookingUp; }
    // True while a retry waits for its time.
    bool isRetryScheduled() const { return m_retryTimer.isActive(); }

    static QVariantMap identifyRecord(const QString& user, const QVariantMap& traits);
    static QVariantMap trackRecord(
        const QString& event, const std::optional<QString>& user, const QVariantMap& properties);
    static bool isIdentifyRecord(const QVariantMap& record);

private:
    // Looks up the public address and country, then sends the queue; without
    // a key or a lookup, sends (or keeps) what is queued.
    void lookUpThenSend();
    struct Entry
    {
        quint64 id;
        QVariantMap record;
    };
    struct Batch
    {
        QList<quint64> ids;
        QList<QByteArray> messages;
    };
    enum class Outcome { Delivered, Refused, Retry };
    struct Fold;

    QVariantMap stamped(QVariantMap record) const;
    bool canSendNow() const;
    // A call made: dropped (opted out, too large) or queued, and sent with the next batch.
    void take(const QVariantMap& call);
    // Gives the record the place known now, if any; whether one was.
    bool placed(QVariantMap& record) const;
    // A lookup found the address: the records made before without one take it.
    void placeFound();
    void append(const QVariantMap& record);
    void append(const Entry& entry);
    // Writes a record just added (last: after every other): appended to the
    // journal, or with the whole queue.
    void storeAdded(const QVariantMap& record, bool last);
    void scheduleRewrite();
    QString foldedJournalPath() const;
    // Moves the full journal aside and rewrites the file on a thread of its own.
    void startFold();
    // Waits for the fold under way, and removes its journal when the file was written.
    void finishFold();
    QByteArray messageFor(const QVariantMap& record) const;
    bool sendBatch(std::shared_ptr<const Batch> batch);
    void batchAnswered(const Batch& batch, const HttpResponse& response);
    void passEnded();
    void dropRefused(quint64 id, const QString& why);
    void removeRecords(const QSet<quint64>& ids);
    void noteRetryAfter(const HttpResponse& response);
    void scheduleRetry();
    static Outcome outcomeOf(const HttpResponse& response);
    static QString describe(const QVariantMap& record);

    Environment m_env;
    QList<Entry> m_events;
    std::unique_ptr<RecordJournal> m_journal;
    quint64 m_nextId = 1;
    bool m_hasNetwork = false;
    bool m_lookingUp = false;
    bool m_rewriteDue = false;
    // A failed write left records in memory alone: the next ones wait for the rewrite.
    bool m_storeBehind = false;
    QTimer m_rewriteTimer;
    std::unique_ptr<Fold> m_fold;
    int m_fileWrites = 0;
    // Online calls made since the last pass, and the timer that sends them.
    int m_waiting = 0;
    QTimer m_flushTimer;
    // The pass: batches sent and not yet answered; whether one failed; a pass asked for meanwhile.
    int m_batchesInFlight = 0;
    bool m_passFailed = false;
    bool m_passAgain = false;
    // Retries: the wait the next one takes (before jitter), and the longest Retry-After seen.
    QTimer m_retryTimer;
    int m_backoffMs = 0;
    std::optional<qint64> m_retryAfterMs;
    // Handlers hold a weak reference: answers after the queue ended are dropped.
    std::shared_ptr<AnalyticsQueue*> m_self;
};

} // namespace qv
