#pragma once

#include "foundation/RelayLog.h"
#include "net/HttpClient.h"

#include <QList>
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
struct PublicAddress;
} // namespace qv

namespace qv {

// The analytics events the main app hands over, kept in order until the
// analytics service has taken them. A call is sent at once while the network
// is reachable; a call made while it is not, or one the service does not take
// (an error status, or no answer at all), is queued. The queue lives in
// memory and in the events file, an XML property list of one dictionary per
// event, and is sent whole when the network becomes reachable and at start-up.
//
// Records: identify {"userID", "traits"}; track {"event", "userID" (absent
// when the call named no user), "properties"}. A record with "traits" is an
// identify record.
//
// Writing: every record added is written at once. Rewrites that only remove
// delivered records are coalesced (one at once, then at most one per
// removalSaveInterval, and one when the last answer of a pass is in), so a
// crash may send a delivered record again but never loses one.
//
// The queue holds at most maxRecords; beyond that the oldest are dropped,
// with a line in the system log.
class AnalyticsQueue
{
public:
    struct Environment
    {
        QSegmentTracker* tracker = nullptr; // required: the analytics client
        PublicAddressLookup* lookup = nullptr; // required for networkStateChanged()
        PublicAddress* publicAddress = nullptr; // required: where the lookup's answers go
        // The reachability monitor's current answer.
        std::function<bool()> isReachable;
        RelayLog relayLog;
        int maxRecords = 10000;
        // 0: rewrite the file after every removal as well.
        int removalSaveIntervalMs = 500;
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
    // Writes the whole queue to the events file, atomically.
    void saveAnalytics();
    // Sends every queued record (nothing while the network is down).
    void sendAnalytics();
    // The reachability monitor reported: on a change to reachable, look up
    // the public address and country, then send the queue.
    void networkStateChanged();

    // The queue, oldest first.
    QVariantList events() const;
    // How often the events file was written (for measurements).
    int fileWrites() const { return m_fileWrites; }
    // True while removals wait for their coalesced rewrite.
    bool hasUnsavedRemovals() const { return m_removalsUnsaved; }
    // Answers still to come, of direct calls and of passes.
    int pendingAnswers() const { return m_pendingAnswers; }

    static QVariantMap identifyRecord(const QString& user, const QVariantMap& traits);
    static QVariantMap trackRecord(
        const QString& event, const std::optional<QString>& user, const QVariantMap& properties);
    static bool isIdentifyRecord(const QVariantMap& record);

private:
    struct Entry
    {
        quint64 id;
        QVariantMap record;
    };

    void append(const QVariantMap& record);
    void append(const Entry& entry);
    // The answer handler of a direct call: queues the record when the call was not taken.
    std::function<void(const HttpResponse&)> queueUnlessDelivered(const QVariantMap& record);
    std::shared_ptr<void> answerToCome();
    void removeDelivered(quint64 id);
    void passAnswerArrived(qsizetype& remaining);
    void flushRemovals();
    static bool delivered(const HttpResponse& response);

    Environment m_env;
    QList<Entry> m_events;
    quint64 m_nextId = 1;
    bool m_hasNetwork = false;
    bool m_removalsUnsaved = false;
    QTimer m_removalSaveTimer;
    int m_fileWrites = 0;
    int m_pendingAnswers = 0;
    // Handlers hold a weak reference: answers after the queue ended are dropped.
    std::shared_ptr<AnalyticsQueue*> m_self;
};

} // namespace qv
