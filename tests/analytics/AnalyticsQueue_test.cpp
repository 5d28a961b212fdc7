/*
 * Runs an AnalyticsQueue with its real tracker, lookup and HTTP client against local servers, and
 * checks what is kept in memory, what is stored on disk and what the service receives. A call
 * becomes a stamped record, which is stored and stays queued until a batch holding it is taken or
 * the record is refused for good. QueueTest owns the servers, the clock and the settings;
 * startAgent() builds the objects anew from them and leaves the queue offline. Tests then usually
 * make calls, go online with goOnline() and wait with settle() before they look at the requests.
 */
#include "analytics/AnalyticsQueue.h"
#include "analytics/LocalDns.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "analytics/TlsFront.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"
#include "support/HttpRecorder.h"
#include "support/StoredEvents.h"
#include "support/TestSupport.h"
#include "wire/PropertyList.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// The placeholder item keeps a missing file apart from an empty queue: a comparison with an empty
// list fails when there is no file. Records still in the journal count too, which the full-disk
// test depends on.
QVariantList fileRecords()
{
    return storedEvents(locations::analyticsPath()).value_or(QVariantList {QStringLiteral("no file")});
}

// The messages the service received: a single call's body (with the "type"
// its path names) or each member of a batch, in the order they arrived.
QList<QJsonObject> messagesOf(const HttpRecorder& service)
{
    QList<QJsonObject> messages;
    for (const RecordedRequest& request : service.requests()) {
        const QJsonObject body = request.json();
        // Members of a batch carry their own "type"; a single call has it in the path alone, so it
        // is added below to give both the same form.
        if (request.path == "/v1/batch") {
            for (const QJsonValue& member : body.value("batch").toArray()) {
                messages << member.toObject();
            }
        } else {
            QJsonObject message = body;
            message.insert("type", request.path == "/v1/identify" ? "identify" : "track");
            messages << message;
        }
    }
    return messages;
}

// An identify message has no event name, so the word itself stands for it. A tracked event named
// "identify" would look the same here, so the tests use no such name.
QString eventOf(const QJsonObject& message)
{
    return message.value("type") == "identify" ? QStringLiteral("identify")
                                               : message.value("event").toString();
}

// The "event" of each message, or "identify", sorted.
QStringList sentEvents(const HttpRecorder& service)
{
    QStringList events;
    for (const QJsonObject& message : messagesOf(service)) {
        events << eventOf(message);
    }
    // Sorted, so that the checks made with it say nothing about order; tests of the order read the
    // batch array itself.
    events.sort();
    return events;
}

// The message that carried an event.
QJsonObject messageFor(const HttpRecorder& service, const QString& event)
{
    // The first match in order of arrival wins, so after a retry this is the message of the
    // earliest try, unless the service's record was cleared in between.
    for (const QJsonObject& message : messagesOf(service)) {
        if (eventOf(message) == event) {
            return message;
        }
    }
    // An empty object makes a check that a key is present fail, but one that a key is absent pass.
    // Pair the latter with a check of a key that must be there.
    return {};
}

// Records without their stamps and places, for comparing with what the calls gave.
QVariantList unstamped(QVariantList records)
{
    for (QVariant& record : records) {
        QVariantMap map = record.toMap();
        // The keys the queue adds to a record by itself. identifyRecord() and trackRecord() build
        // records without them, so the expected values can be made with those two.
        for (const char* key : {"timestamp", "messageId", "ip", "country"}) {
            map.remove(QLatin1String(key));
        }
        // toMap() gave a copy, so the shortened map has to be put back into the list.
        record = map;
    }
    return records;
}

// An Agent's analytics: the queue, the tracker and the lookups, against a
// local analytics service, a local geolocation service and a local DNS server.
class QueueTest : public LocalDnsSuite
{
protected:
    QueueTest()
    {
        // Set before a queue exists, so that a test which does not care about the country gets NL
        // from its first lookup.
        m_geo.answerAll(200, "NL\n");
        startAgent();
    }

    // A new start of the Agent: the queue loads its file.
    void startAgent()
    {
        // The queue goes first, since it holds plain pointers to the tracker and the lookup. It is
        // also gone before its successor loads the same file.
        m_queue.reset();
        m_tracker.reset();
        m_lookup.reset();
        SegmentTrackerEnvironment trackerEnv;
        trackerEnv.clock = &m_clock;
        trackerEnv.timeZone = QTimeZone::utc();
        trackerEnv.baseUrl = m_service.baseUrl();
        // Asked through the fixture, so a test can change m_disabled in the middle of a run;
        // m_reachable works the same way. The write key, the limits and the intervals are copied
        // here instead, and a change to them needs another startAgent().
        trackerEnv.analyticsDisabled = [this] { return m_disabled; };
        trackerEnv.publicAddress = &m_address;
        trackerEnv.http = &m_http;
        m_tracker = std::make_unique<QSegmentTracker>(Secret(m_writeKey), trackerEnv);

        PublicAddressLookup::Config lookup;
        lookup.digProgram = s_dns->digProgram();
        lookup.resolver = QStringLiteral("127.0.0.1");
        // The lookup speaks TLS, so it is pointed at the front before m_geo and given the
        // certificate file that belongs to it.
        lookup.geolocationHost = m_tls.hostAndPort();
        lookup.caFile = m_tls.caFile();
        m_lookup = std::make_unique<PublicAddressLookup>(lookup, m_http);

        AnalyticsQueue::Environment env;
        env.tracker = m_tracker.get();
        env.lookup = m_lookup.get();
        env.publicAddress = &m_address;
        env.isReachable = [this] { return m_reachable; };
        env.relayLog = RelayLog([this](const QString& message, bool, bool) { m_relayed << message; });
        env.maxRecords = m_maxRecords;
        env.retryInitialMs = m_retryInitialMs;
        // The retry delay doubles from the initial 200 ms up to this cap: 200, 400, then 800.
        env.retryMaxMs = 800;
        env.flushIntervalMs = m_flushIntervalMs;
        m_queue = std::make_unique<AnalyticsQueue>(env);
        m_queue->load();
        // Each start begins offline, whatever m_reachable says. A test goes on with goOnline(),
        // which looks up the address, or with setHasNetwork(true), which skips that.
        m_queue->setHasNetwork(false);
    }

    // The network comes; returns once the public address is looked up.
    void goOnline()
    {
        // Must be set before the queue is told, since the queue asks isReachable for the new
        // state.
        m_reachable = true;
        m_queue->networkStateChanged();
        // A failed ASSERT leaves just this helper; the calling test goes on and fails at its own
        // checks.
        ASSERT_TRUE(waitFor([&] { return !m_queue->isLookingUp(); }));
    }

    // Waits until the service has seen n requests and their answers are handled.
    // (curl sends a request again once when a reused connection closes
    // without an answer, so a hang-up may be counted twice: exact = false.)
    void settle(int n, bool exact = true)
    {
        // The count runs from the start of the test or the last clear(), not from the last
        // settle(). A test that settled one request asks for 2 after the next.
        ASSERT_TRUE(waitFor([&] { return m_service.count() >= n; })) << m_service.count();
        // A request is counted when it arrives, which is before its answer has changed the queue;
        // without this wait, events() could still show the records just sent.
        ASSERT_TRUE(waitFor([&] { return m_queue->pendingAnswers() == 0; }));
        // Nothing more is sent.
        waitFor([] { return false; }, 300);
        // The wait above never succeeds and so lasts its full 300 ms, long enough for a 200 ms
        // retry or a 100 ms flush to show up in this count.
        if (exact) {
            EXPECT_EQ(m_service.count(), n);
        }
    }

    ScratchHome m_home;
    CurlHttpClient m_http;
    HttpRecorder m_service;
    HttpRecorder m_geo;
    // Built from m_home and m_geo, so it has to be declared after both.
    TlsFront m_tls {m_home.path(), m_geo.port()};
    // Moves just when a test advances it, which makes the stamps exact: it starts at 09:00 UTC.
    ManualClock m_clock;
    // Shared by the tracker and the queue, and not reset by startAgent(): a place found earlier in
    // a test is still known after a restart.
    PublicAddress m_address;
    bool m_reachable = false;
    bool m_disabled = false;
    QString m_writeKey = QStringLiteral("key");
    int m_maxRecords = 10000;
    int m_retryInitialMs = 200;
    int m_flushIntervalMs = 100;
    QStringList m_relayed;
    std::unique_ptr<QSegmentTracker> m_tracker;
    std::unique_ptr<PublicAddressLookup> m_lookup;
    // Declared last and so destroyed first, while the tracker, the lookup, the address and the
    // HTTP client it uses still exist.
    std::unique_ptr<AnalyticsQueue> m_queue;
};

const QVariantMap kTraits {{QStringLiteral("plan"), QStringLiteral("pro")}};
const QVariantMap kProperties {{QStringLiteral("seats"), qint64(3)}};

} // namespace

TEST_F(QueueTest, OfflineCallsAreQueuedAndWrittenThenSentWhenTheNetworkComes)
{
    // Begins with no file at all, so that the first call has to create it.
    QFile::remove(locations::analyticsPath());
    m_queue->load();
    m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
    // Read back with no wait in between: the record is on disk by the time identifyUser() returns.
    EXPECT_EQ(unstamped(fileRecords()),
        (QVariantList {AnalyticsQueue::identifyRecord(QStringLiteral("user-7"), kTraits)}));
    EXPECT_TRUE(m_relayed.last().startsWith(
        QStringLiteral("AGENT: -[QAgent saveAnalytics] writing 1 analytics records to ")));

    m_queue->trackEvent(QStringLiteral("with user"), QStringLiteral("user-7"), kProperties);
    m_queue->trackEvent(QStringLiteral("no user"), std::nullopt, kProperties);
    // The third form of a user. No user leaves the key out of the record, and an empty one keeps
    // it with an empty text, as the checks below show.
    m_queue->trackEvent(QStringLiteral("empty user"), QString(), kProperties);
    const QVariantList queued = m_queue->events();
    ASSERT_EQ(queued.size(), 4);
    EXPECT_EQ(unstamped(queued).at(1).toMap(),
        (QVariantMap {{QStringLiteral("event"), QStringLiteral("with user")},
            {QStringLiteral("userID"), QStringLiteral("user-7")},
            {QStringLiteral("properties"), kProperties}}));
    EXPECT_FALSE(queued.at(2).toMap().contains(QStringLiteral("userID")));
    EXPECT_EQ(queued.at(3).toMap().value(QStringLiteral("userID")), QVariant(QString()));
    // Compared with the stamps included: the stored records are those in memory, not similar ones
    // stamped a second time.
    EXPECT_EQ(fileRecords(), queued);
    // As long as the flush interval, so a queue that flushed while offline would be seen here.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(m_service.count(), 0);

    // One pass, one batch.
    goOnline();
    settle(1);
    EXPECT_EQ(m_service.requests().at(0).path, QByteArray("/v1/batch"));
    EXPECT_EQ(sentEvents(m_service),
        (QStringList {QStringLiteral("empty user"), QStringLiteral("identify"), QStringLiteral("no user"),
            QStringLiteral("with user")}));
    EXPECT_EQ(messageFor(m_service, QStringLiteral("with user")).value("userId").toString(),
        QStringLiteral("user-7"));
    EXPECT_TRUE(messageFor(m_service, QStringLiteral("no user")).contains("anonymousId"));
    EXPECT_TRUE(messageFor(m_service, QStringLiteral("empty user")).contains("anonymousId"));
    // Holds for a missing message as well; the line before makes sure that the message is there.
    // An empty user is sent like none, under an anonymousId.
    EXPECT_FALSE(messageFor(m_service, QStringLiteral("empty user")).contains("userId"));
    EXPECT_EQ(messageFor(m_service, QStringLiteral("identify")).value("userId").toString(),
        QStringLiteral("user-7"));
    // The lookups came first: every message carries the address and country.
    for (const QJsonObject& message : messagesOf(m_service)) {
        // The same values travel under a different name in each type of message: traits for
        // identify, properties for track.
        const QJsonObject values
            = message.value(message.value("type") == "identify" ? "traits" : "properties").toObject();
        EXPECT_EQ(values.value("ip").toString(), QLatin1String(LocalDns::kAddress));
        EXPECT_EQ(values.value("country").toString(), QStringLiteral("NL"));
        EXPECT_EQ(
            message.value("context").toObject().value("ip").toString(), QLatin1String(LocalDns::kAddress));
    }
    // The queue is emptied on disk as well as in memory. The file itself remains, or fileRecords()
    // would return its placeholder.
    EXPECT_TRUE(m_queue->events().isEmpty());
    EXPECT_EQ(fileRecords(), QVariantList());
}

TEST_F(QueueTest, EventsKeepTheTimeOfTheCallAndOneMessageIdOnEveryTry)
{
    // Five calls a minute apart while offline.
    for (int i = 0; i < 5; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), kProperties);
        // Moves after the call, so e0 is made at 09:00 and e4 at 09:04; both calls named "same"
        // fall on 09:05.
        m_clock.advanceMs(60 * 1000);
    }
    // Two identical calls are two events.
    m_queue->trackEvent(QStringLiteral("same"), QStringLiteral("u"), kProperties);
    m_queue->trackEvent(QStringLiteral("same"), QStringLiteral("u"), kProperties);
    // A restart in between keeps the stamps.
    startAgent();
    // Sending happens an hour after the last call. A timestamp taken at that point would read
    // 10:05 and fail the checks below.
    m_clock.advanceMs(60 * 60 * 1000);
    // The first try fails, the retry on the timer is taken.
    m_service.setResponder([](const RecordedRequest&, int index) {
        return RecordedAnswer {index == 0 ? 500 : 200, "{}", false};
    });
    goOnline();
    settle(2);
    const QList<RecordedRequest> requests = m_service.requests();
    ASSERT_EQ(requests.size(), 2);
    // Equal byte for byte: the retry repeats the messageId values of the failed try, by which a
    // service can recognise a message it already has.
    EXPECT_EQ(requests.at(0).body, requests.at(1).body);
    const QJsonArray batch = requests.at(1).json().value("batch").toArray();
    ASSERT_EQ(batch.size(), 7);
    QSet<QString> ids;
    for (int i = 0; i < batch.size(); ++i) {
        const QJsonObject message = batch.at(i).toObject();
        // Indexes 0 to 4 have a minute each, while 5 and 6, the identical calls, share minute 5.
        const int minute = std::min(i, 5);
        EXPECT_EQ(message.value("timestamp").toString(),
            QStringLiteral("2026-12-18T09:%1:00.000Z").arg(minute, 2, 10, QLatin1Char('0')))
            << i;
        EXPECT_EQ(message.value("type").toString(), QStringLiteral("track"));
        ids.insert(message.value("messageId").toString());
    }
    // Seven ids for seven messages. The two identical calls also have the same time, so the id is
    // all that tells them apart.
    EXPECT_EQ(ids.size(), 7);
    EXPECT_TRUE(m_queue->events().isEmpty());
}

TEST_F(QueueTest, RecordsOfAnOlderFileGetStampsWhenLoaded)
{
    // Built by the static helpers and so without any stamp, then written straight to the file,
    // past the queue.
    const QVariantList old {
        AnalyticsQueue::trackRecord(QStringLiteral("old"), QStringLiteral("u"), kProperties),
        AnalyticsQueue::identifyRecord(QStringLiteral("u"), kTraits)};
    ownfiles::writePropertyList(locations::analyticsPath(), old);
    m_queue->load();
    const QVariantList loaded = m_queue->events();
    EXPECT_EQ(unstamped(loaded), old);
    // The time of the call is unknown for such a record, so it gets the time of loading, here the
    // clock's start. The id has 36 characters, the length of a UUID without braces.
    for (const QVariant& record : loaded) {
        EXPECT_EQ(record.toMap().value(QStringLiteral("timestamp")).toString(),
            QStringLiteral("2026-12-18T09:00:00.000Z"));
        EXPECT_EQ(record.toMap().value(QStringLiteral("messageId")).toString().size(), 36);
    }
    // Written at once: a later start sends the same stamps.
    EXPECT_EQ(fileRecords(), loaded);
    // Stamping again at this start would give new ids and make the comparison fail.
    startAgent();
    EXPECT_EQ(m_queue->events(), loaded);
}

TEST_F(QueueTest, OnlineCallsThatAreNotTakenAreQueued)
{
    struct Case
    {
        const char* name;
        // The third value of an answer set to true makes the service hang up without answering.
        RecordedAnswer answer;
        // Also tells whether a retry must be scheduled: a record is kept just when a later try may
        // succeed.
        bool queued;
    } cases[] = {
        {"200", {200, "{}", false}, false},
        {"500", {500, "{}", false}, true},
        {"429", {429, "{}", false}, true},
        // Never taken: dropped.
        {"400", {400, "{}", false}, false},
        {"413", {413, "{}", false}, false},
        {"no answer", {200, "", true}, true},
    };
    // No retry comes between the answers and the checks.
    m_retryInitialMs = 60000;
    // The interval set above is read by startAgent(), so the queue has to be built again.
    startAgent();
    goOnline();
    for (const Case& c : cases) {
        LogCapture log;
        m_service.setResponder([&](const RecordedRequest&, int) { return c.answer; });
        m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
        m_queue->trackEvent(QStringLiteral("event"), std::nullopt, kProperties);
        // Both go in one batch, soon after the first.
        ASSERT_TRUE(waitFor([&] { return m_service.count() >= 1 && m_queue->pendingAnswers() == 0; }))
            << c.name;
        // The first request is enough: after a hang-up curl may have sent it a second time, with
        // the same two messages.
        EXPECT_EQ(m_service.requests().at(0).json().value("batch").toArray().size(), 2) << c.name;
        const QVariantList expected = c.queued
            ? QVariantList {AnalyticsQueue::identifyRecord(QStringLiteral("user-7"), kTraits),
                AnalyticsQueue::trackRecord(QStringLiteral("event"), std::nullopt, kProperties)}
            : QVariantList {};
        EXPECT_EQ(unstamped(m_queue->events()), expected) << c.name;
        EXPECT_EQ(m_queue->isRetryScheduled(), c.queued) << c.name;
        if (c.queued) {
            // A kept record must be stored as well, or a crash before the retry would lose it.
            EXPECT_EQ(unstamped(fileRecords()), expected) << c.name;
        }
        // Both records went in one batch, but each gets a line of its own when dropped. The line
        // names the event and never the user or the values.
        const QStringList refused = log.lines().filter(QStringLiteral("refused"));
        if (c.answer.status == 400 || c.answer.status == 413) {
            EXPECT_EQ(refused,
                (QStringList {
                    QStringLiteral("AGENT: the analytics service refused identify (HTTP %1); dropped it")
                        .arg(c.answer.status),
                    QStringLiteral(
                        "AGENT: the analytics service refused track \"event\" (HTTP %1); dropped it")
                        .arg(c.answer.status)}))
                << c.name;
        } else {
            EXPECT_TRUE(refused.isEmpty()) << c.name;
        }
        // Clear the queue for the next case.
        m_queue.reset();
        // The old queue was destroyed before its file is removed, so it can't write the file
        // again, and the next start finds nothing.
        QFile::remove(locations::analyticsPath());
        startAgent();
        // The restart left the queue offline. Turning the network on directly saves a lookup for
        // each case.
        m_queue->setHasNetwork(true);
        // The next turn waits for a count of at least 1 and reads request 0, so the requests of
        // this one have to go.
        m_service.clear();
    }
}

TEST_F(QueueTest, NoServiceAtAllKeepsTheCall)
{
    // Takes a free port and gives it up again, so that connecting to it is refused at once instead
    // of timing out.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    SegmentTrackerEnvironment env;
    env.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    env.analyticsDisabled = [] { return false; };
    env.publicAddress = &m_address;
    env.http = &m_http;
    env.clock = &m_clock;
    QSegmentTracker refused(Secret(QStringLiteral("key")), env);
    // A second queue with few settings: no lookup, no reachability and no log relay, which shows
    // that it works without them.
    AnalyticsQueue::Environment queueEnv;
    queueEnv.tracker = &refused;
    queueEnv.publicAddress = &m_address;
    AnalyticsQueue queue(queueEnv);
    queue.setHasNetwork(true);
    queue.trackEvent(QStringLiteral("refused"), QStringLiteral("u"), {});
    // Becomes true once the first try has failed, so no send is under way when the next one is
    // started by hand.
    ASSERT_TRUE(waitFor([&] { return queue.isRetryScheduled(); }));
    EXPECT_EQ(queue.events().size(), 1);
    // A second failure must neither drop the record nor store it twice, and a retry must be
    // waiting afterwards.
    queue.sendAnalytics();
    ASSERT_TRUE(waitFor([&] { return queue.pendingAnswers() == 0; }));
    EXPECT_EQ(queue.events().size(), 1);
    EXPECT_EQ(fileRecords().size(), 1);
    EXPECT_TRUE(queue.isRetryScheduled());
}

TEST_F(QueueTest, ARefusedRecordIsDroppedAloneAndTheRestDelivered)
{
    for (const char* name : {"first", "second", "third", "fourth", "fifth"}) {
        m_queue->trackEvent(QString::fromLatin1(name), QStringLiteral("u"), kProperties);
    }
    // The service refuses any request that holds "third", and takes the rest.
    m_service.setResponder([](const RecordedRequest& request, int) {
        // Matches the name with its quotes, as it stands in the JSON. A batch holding it is
        // refused whole, so the queue has to send the records in smaller groups to find the one at
        // fault.
        return RecordedAnswer {request.body.contains("\"third\"") ? 400 : 200, "{}", false};
    });
    LogCapture log;
    goOnline();
    // Waits for an empty queue and not for a number of requests, since how the batch is split is
    // left to the queue.
    ASSERT_TRUE(waitFor([&] { return m_queue->events().isEmpty() && m_queue->pendingAnswers() == 0; }));
    EXPECT_EQ(fileRecords(), QVariantList());
    // Each of the others delivered once.
    QStringList delivered;
    for (const RecordedRequest& request : m_service.requests()) {
        // Requests that were refused are left out: the other records in them were not delivered by
        // that try.
        if (!request.body.contains("\"third\"")) {
            for (const QJsonValue& message : request.json().value("batch").toArray()) {
                delivered << message.toObject().value("event").toString();
            }
        }
    }
    delivered.sort();
    // A record delivered twice would appear twice here and fail the comparison, as a missing one
    // would.
    EXPECT_EQ(delivered,
        (QStringList {QStringLiteral("fifth"), QStringLiteral("first"), QStringLiteral("fourth"),
            QStringLiteral("second")}));
    EXPECT_EQ(log.lines().filter(QStringLiteral("refused")),
        (QStringList {
            QStringLiteral("AGENT: the analytics service refused track \"third\" (HTTP 400); dropped it")}));
    // Splitting a refused batch is no failure of the service, so no retry may be left waiting once
    // all records are settled.
    EXPECT_FALSE(m_queue->isRetryScheduled());
}

TEST_F(QueueTest, FailedPassesAreRetriedOnATimer)
{
    // Queued while offline, so the first request is the pass that starts when the network comes.
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    // 500, 503 and no answer on a steady network, then taken: no change of reachability needed.
    m_service.setResponder([](const RecordedRequest&, int index) {
        switch (index) {
        case 0:
            return RecordedAnswer {500, "{}", false};
        case 1:
            return RecordedAnswer {503, "{}", false};
        case 2:
            return RecordedAnswer {200, "", true};
        default:
            return RecordedAnswer {200, "{}", false};
        }
    });
    goOnline();
    // Backoff 200 ms, doubling (with jitter, half of it at least): within 1.4 s + the hang-up's repeat.
    ASSERT_TRUE(waitFor([&] { return m_queue->events().isEmpty(); }, 5000)) << m_service.count();
    // Three failures and the request that is taken make four, whether the fourth is the queue's
    // retry or curl's own repeat after the hang-up.
    EXPECT_GE(m_service.count(), 4);
    EXPECT_FALSE(m_queue->isRetryScheduled());
    EXPECT_EQ(fileRecords(), QVariantList());
}

TEST_F(QueueTest, RetryAfterIsHonoured)
{
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    QElapsedTimer sinceRefusal;
    m_service.setResponder([&](const RecordedRequest&, int index) {
        if (index == 0) {
            // Started as the refusal is answered, so the time measured is at least what the queue
            // itself waited.
            sinceRefusal.start();
            // Three seconds is far above the 800 ms cap of the queue's own backoff, so a wait this
            // long can come from the header alone.
            return RecordedAnswer {429, "{}", false, 0, {{"Retry-After", "3"}}};
        }
        return RecordedAnswer {200, "{}", false};
    });
    goOnline();
    ASSERT_TRUE(waitFor([&] { return m_service.count() == 2; }, 10000));
    EXPECT_GE(sinceRefusal.elapsed(), 3000);
    ASSERT_TRUE(waitFor([&] { return m_queue->events().isEmpty(); }));
}

TEST_F(QueueTest, BatchesStayWithinTheServiceLimits)
{
    // 40 records of about 20 KB: no more than 500 KB a batch. One of 40 KB: over 32 KB, dropped.
    // The one over 32 KB is dropped when it is made, never queued.
    LogCapture log;
    // About 20 KB a record makes some 800 KB for 40. At most 24 fit under 500,000 bytes, so one
    // batch is too few and two are enough.
    const QVariantMap large {{QStringLiteral("notes"), QString(20000, QLatin1Char('x'))}};
    for (int i = 0; i < 40; ++i) {
        m_queue->trackEvent(QStringLiteral("large %1").arg(i), QStringLiteral("u"), large);
    }
    m_queue->trackEvent(QStringLiteral("too large"), QStringLiteral("u"),
        {{QStringLiteral("notes"), QString(40000, QLatin1Char('x'))}});
    // Checked before going online: the oversized call is refused by trackEvent(), while the 40
    // others are queued.
    EXPECT_EQ(m_queue->events().size(), 40);
    EXPECT_EQ(log.lines().filter(QStringLiteral("too large")).size(), 1);
    goOnline();
    ASSERT_TRUE(waitFor([&] { return m_queue->events().isEmpty() && m_queue->pendingAnswers() == 0; }));
    int messages = 0;
    for (const RecordedRequest& request : m_service.requests()) {
        // The limit holds for the whole body, with the text around the messages, not just for the
        // sum of the records.
        EXPECT_LE(request.body.size(), 500000);
        EXPECT_EQ(request.path, QByteArray("/v1/batch"));
        messages += int(request.json().value("batch").toArray().size());
    }
    EXPECT_EQ(messages, 40);
    EXPECT_EQ(m_service.count(), 2);
    // Still the one line from the call: sending finds nothing too large and reports nothing again.
    EXPECT_EQ(log.lines().filter(QStringLiteral("too large")).size(), 1);
    // value(0) gives an empty text when there is no such line, so the check fails instead of
    // reading past the end.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("too large")).value(0).contains(QStringLiteral("dropped")));
}

TEST_F(QueueTest, WithoutAWriteKeyNothingIsSentAndCallsAreKept)
{
    m_writeKey.clear();
    LogCapture log;
    startAgent();
    // The missing key is reported once at the start, and not again for each call or pass.
    EXPECT_EQ(log.lines().filter(QStringLiteral("write_key")).size(), 1);
    m_queue->trackEvent(QStringLiteral("offline"), QStringLiteral("u"), kProperties);
    goOnline();
    m_queue->trackEvent(QStringLiteral("online"), QStringLiteral("u"), kProperties);
    m_queue->sendAnalytics();
    waitFor([] { return false; }, 300);
    EXPECT_EQ(m_service.count(), 0);
    // Nothing can be sent without a key, so the address isn't looked up either.
    EXPECT_EQ(m_geo.count(), 0);
    // The call made online is stored like the one made offline, and both wait for a start that has
    // a key.
    EXPECT_EQ(fileRecords().size(), 2);

    m_writeKey = QStringLiteral("key");
    startAgent();
    // The network is turned on without a lookup, and sendAnalytics() then starts the pass at once.
    m_queue->setHasNetwork(true);
    m_queue->sendAnalytics();
    settle(1);
    EXPECT_EQ(sentEvents(m_service), (QStringList {QStringLiteral("offline"), QStringLiteral("online")}));
}

TEST_F(QueueTest, OnlyAChangeToReachableLooksUpAndSends)
{
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    goOnline();
    settle(1);
    // One lookup for one change to reachable; this count is the baseline for the checks that
    // follow.
    EXPECT_EQ(m_geo.count(), 1);
    EXPECT_EQ(m_relayed.filter(QStringLiteral("networkStateChanged:] reachable 1")).size(), 1);

    // A second report of the same state does nothing.
    m_queue->networkStateChanged();
    // The total is still 1, and the 300 ms inside settle() give a wrongly started pass time to
    // show.
    settle(1);
    EXPECT_EQ(m_geo.count(), 1);

    // Going away keeps the values; coming back looks them up again and
    // replaces them. A call keeps the place known when it was made.
    m_reachable = false;
    m_queue->networkStateChanged();
    EXPECT_FALSE(m_queue->hasNetwork());
    EXPECT_EQ(m_address.country, QStringLiteral("NL"));
    // Made offline while NL is still the known country, so the record is stamped with NL now and
    // not when it is sent.
    m_queue->trackEvent(QStringLiteral("third"), QStringLiteral("u"), kProperties);
    // Changed before going online again, so that the second lookup gives a value that can be told
    // from the first.
    m_geo.answerAll(200, "DE\n");
    goOnline();
    settle(2);
    EXPECT_EQ(m_geo.count(), 2);
    EXPECT_EQ(m_address.ipAddress, QLatin1String(LocalDns::kAddress));
    EXPECT_EQ(m_address.country, QStringLiteral("DE"));
    // The message keeps NL although DE is known by the time it leaves.
    EXPECT_EQ(messageFor(m_service, QStringLiteral("third"))
                  .value("properties")
                  .toObject()
                  .value("country")
                  .toString(),
        QStringLiteral("NL"));
    EXPECT_TRUE(m_queue->events().isEmpty());
}

TEST_F(QueueTest, AGeolocationAnswerThatIsNoCountryLeavesItUnknownAndTheCallsGo)
{
    // Three ways to be no country: an error status, a body far too long, and a page of HTML sent
    // with status 200.
    const struct
    {
        const char* name;
        int status;
        QByteArray body;
    } cases[] = {
        {"too many requests", 429, "Too Many Requests"},
        {"40 KiB", 200, QByteArray(40 * 1024, 'A')},
        {"an error page", 200, "<html><body>Wrong ip</body></html>"},
    };
    // Counts the requests over all cases, since the service isn't cleared between them and
    // settle() expects the total.
    int sent = 0;
    for (const auto& c : cases) {
        m_geo.answerAll(c.status, c.body);
        for (int i = 0; i < 20; ++i) {
            m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), kProperties);
        }
        goOnline();
        settle(++sent);
        EXPECT_EQ(m_address.country, QString()) << c.name;
        const QList<QJsonObject> messages = messagesOf(m_service);
        // All messages so far are read again: 20 after the first case, 40 after the second and 60
        // after the third.
        EXPECT_EQ(messages.size(), 20 * sent) << c.name;
        for (const QJsonObject& message : messages) {
            // Passes both when the key is absent and when its text is empty; either way no false
            // country is sent.
            EXPECT_EQ(message.value("properties").toObject().value("country").toString(), QString())
                << c.name;
        }
        EXPECT_TRUE(m_queue->events().isEmpty()) << c.name;
        // The network has to go before the next case, since only a change to reachable starts
        // another lookup.
        m_reachable = false;
        m_queue->networkStateChanged();
    }
}

TEST_F(QueueTest, CallsDuringTheLookupWaitForItsAddress)
{
    // Holds the answer back for 300 ms, so that the call below is made while the lookup is still
    // running.
    m_geo.setResponder([](const RecordedRequest&, int) { return RecordedAnswer {200, "NL\n", false, 300}; });
    // goOnline() would return after the lookup, too late for this test, so its first two steps are
    // done by hand.
    m_reachable = true;
    m_queue->networkStateChanged();
    ASSERT_TRUE(m_queue->isLookingUp());
    m_queue->trackEvent(QStringLiteral("meanwhile"), QStringLiteral("u"), kProperties);
    // The record waits in the queue although the network is there; sent now, it would go without
    // an address.
    EXPECT_EQ(m_queue->events().size(), 1);
    settle(1);
    EXPECT_EQ(messageFor(m_service, QStringLiteral("meanwhile"))
                  .value("properties")
                  .toObject()
                  .value("ip")
                  .toString(),
        QLatin1String(LocalDns::kAddress));
}

// A call made while no address is known takes the first one found after
// it, and keeps it when a later lookup finds another.
TEST_F(QueueTest, ACallMadeBeforeAnyAddressKeepsTheFirstOneFound)
{
    m_queue->trackEvent(QStringLiteral("unplaced"), QStringLiteral("u"), kProperties);
    // The first send has to fail: the record must stay queued after taking its place from the
    // first lookup, NL.
    m_service.answerAll(500);
    goOnline();
    ASSERT_TRUE(waitFor([&] { return m_queue->isRetryScheduled(); }));
    // The network goes before the service is set to answer 200, or a timed retry could deliver the
    // record before the second lookup.
    m_reachable = false;
    m_queue->networkStateChanged();
    m_geo.answerAll(200, "DE\n");
    m_service.answerAll(200);
    // Forgets the failed tries, whose number depends on timing, so that settle(1) can count
    // exactly.
    m_service.clear();
    goOnline();
    settle(1);
    EXPECT_EQ(m_address.country, QStringLiteral("DE"));
    const QJsonObject properties
        = messageFor(m_service, QStringLiteral("unplaced")).value("properties").toObject();
    // The address now known is in DE, which the check above confirms, yet the record still carries
    // NL.
    EXPECT_EQ(properties.value("country").toString(), QStringLiteral("NL"));
    EXPECT_EQ(properties.value("ip").toString(), QLatin1String(LocalDns::kAddress));
}

// Online calls wait for company: 20 go out together at once, fewer after
// the flush interval.
TEST_F(QueueTest, OnlineCallsGoOutTwentyAtATime)
{
    // A minute, far longer than the test, so that whatever is sent is sent because of the number
    // of calls and not the timer.
    m_flushIntervalMs = 60000;
    startAgent();
    goOnline();
    // One call short of a full group: nothing may leave during the wait that follows.
    for (int i = 0; i < 19; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), kProperties);
    }
    waitFor([] { return false; }, 300);
    EXPECT_EQ(m_service.count(), 0);
    m_queue->trackEvent(QStringLiteral("e19"), QStringLiteral("u"), kProperties);
    settle(1);
    const QJsonArray batch = m_service.requests().at(0).json().value("batch").toArray();
    ASSERT_EQ(batch.size(), 20);
    // The batch keeps the order in which the calls were made.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(batch.at(i).toObject().value("event").toString(), QStringLiteral("e%1").arg(i));
    }
    EXPECT_TRUE(m_queue->events().isEmpty());
}

// A rewrite that ended before its journal was removed, or a fold that ended
// before its rewrite (a crash between the two), leaves records in the file
// and the journals: each is loaded once, in order, and both journals are
// folded into the file.
TEST_F(QueueTest, ARecordInTheFileAndTheJournalsIsLoadedOnce)
{
    for (int i = 0; i < 4; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), kProperties);
    }
    // Taken with the stamps, so the comparisons below also show that each record keeps its id and
    // time through the load.
    const QVariantList written = m_queue->events();
    const QString journalPath = journalPathOf(locations::analyticsPath());
    const auto writeJournal = [](const QString& path, const QVariantList& records) {
        RecordJournal journal(path, ownfiles::kEventsLimit);
        // Whatever an earlier call left at this path is removed first; the live queue has been
        // writing to the plain journal.
        journal.read(0);
        journal.remove();
        for (const QVariant& record : records) {
            ASSERT_TRUE(journal.append(record.toMap()));
        }
    };
    // The file gets e0 and e1, the folded journal e0 to e2 and the plain one e2 and e3: seven
    // stored records for four events.
    ownfiles::writePropertyList(locations::analyticsPath(), written.mid(0, 2));
    writeJournal(journalPath + QStringLiteral(".folded"), written.mid(0, 3));
    writeJournal(journalPath, written.mid(2));
    m_queue->load();
    EXPECT_EQ(m_queue->events(), written);
    EXPECT_FALSE(QFile::exists(journalPath));
    EXPECT_FALSE(QFile::exists(journalPath + QStringLiteral(".folded")));
    // Reads the file alone, without the journals, so all four records must have been written into
    // it.
    EXPECT_EQ(plist::readFile(locations::analyticsPath())->toList(), written);
}

TEST_F(QueueTest, TheQueueSurvivesARestartAndIsSentOnce)
{
    m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
    m_queue->trackEvent(QStringLiteral("event"), std::nullopt, kProperties);
    startAgent();
    EXPECT_EQ(m_queue->events().size(), 2);
    goOnline();
    // Both records were made before the restart, so what is sent here comes from the disk.
    settle(1);
    EXPECT_EQ(sentEvents(m_service), (QStringList {QStringLiteral("event"), QStringLiteral("identify")}));

    startAgent();
    EXPECT_TRUE(m_queue->events().isEmpty());
    goOnline();
    // The total is still the one request from before this restart: records that were taken don't
    // come back.
    settle(1);
}

// The opt-out counts when a call is made: such a call is dropped, offline
// too, and never sent once the opt-out is cleared. What was queued before
// waits and goes once it is.
TEST_F(QueueTest, TheOptOutDropsCallsWhenMadeAndKeepsTheQueue)
{
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    // Takes effect without a restart, since the tracker asks for it through a function.
    m_disabled = true;
    LogCapture log;
    m_queue->trackEvent(QStringLiteral("opted out offline"), QStringLiteral("u"), kProperties);
    goOnline();
    m_queue->identifyUser(QStringLiteral("u"), kTraits);
    // Longer than the flush interval, so a record wrongly sent during the opt-out would arrive in
    // time to be seen.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(m_service.count(), 0);
    EXPECT_EQ(unstamped(m_queue->events()),
        (QVariantList {
            AnalyticsQueue::trackRecord(QStringLiteral("queued"), QStringLiteral("u"), kProperties)}));
    EXPECT_EQ(unstamped(fileRecords()), unstamped(m_queue->events()));
    // One line a call, without its content.
    const QStringList dropped = log.lines().filter(QStringLiteral("disableAnalytics"));
    // One line for the event tracked offline and one for the identify made online; the record
    // queued earlier is kept and gives none.
    EXPECT_EQ(dropped.size(), 2);
    EXPECT_TRUE(dropped.filter(QStringLiteral("opted out")).isEmpty());

    m_disabled = false;
    // Clearing the opt-out tells the queue nothing, so the pass is started by hand.
    m_queue->sendAnalytics();
    settle(1);
    EXPECT_EQ(sentEvents(m_service), (QStringList {QStringLiteral("queued")}));
    EXPECT_TRUE(m_queue->events().isEmpty());
}

TEST_F(QueueTest, UnusableFilesGiveAnEmptyQueue)
{
    const QString path = locations::analyticsPath();
    // The dictionary is a valid property list with the wrong kind of root: reading it succeeds,
    // and the queue still has to turn it down.
    struct Case
    {
        const char* name;
        QByteArray contents;
    } cases[] = {
        {"not a property list", "garbage"},
        {"a dictionary", *plist::serialize(QVariantMap {{QStringLiteral("a"), 1}}, plist::Format::Xml)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        writeFile(path, c.contents);
        m_queue->load();
        EXPECT_TRUE(m_queue->events().isEmpty()) << c.name;
    }
    // No file at all is a case of its own and gives an empty queue like the unusable ones.
    QFile::remove(path);
    m_queue->load();
    EXPECT_TRUE(m_queue->events().isEmpty());
    // Items that are no records are left out.
    ownfiles::writePropertyList(
        path, QVariantList {QStringLiteral("text"), AnalyticsQueue::identifyRecord(QStringLiteral("u"), {})});
    m_queue->load();
    // One bad item doesn't cost the good ones: of the two written, the text is skipped and the
    // identify record is loaded.
    EXPECT_EQ(m_queue->events().size(), 1);
}

TEST_F(QueueTest, TheQueueIsBounded)
{
    // Read by startAgent(), so it applies from the restart below.
    m_maxRecords = 3;
    QFile::remove(locations::analyticsPath());
    startAgent();
    LogCapture log;
    // The first three calls fill the queue; e3 then pushes out e0, and e4 pushes out e1.
    for (int i = 0; i < 5; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), {});
    }
    const auto eventsOf = [](const QVariantList& records) {
        QStringList events;
        for (const QVariant& record : records) {
            events << record.toMap().value(QStringLiteral("event")).toString();
        }
        return events;
    };
    const QStringList newest {QStringLiteral("e2"), QStringLiteral("e3"), QStringLiteral("e4")};
    EXPECT_EQ(eventsOf(m_queue->events()), newest);
    // A start takes the newest, and the file after it holds them alone.
    startAgent();
    EXPECT_EQ(eventsOf(m_queue->events()), newest);
    EXPECT_EQ(eventsOf(fileRecords()), newest);
    // Two lines over the five calls and the restart together.
    EXPECT_EQ(log.lines().filter(QStringLiteral("analytics queue full")).size(), 2);
}

// A full disk costs no record stored: an append that fails leaves the journal
// whole, the rewrite tried then fails without touching the file, and once
// there is room again a later rewrite stores the whole queue.
TEST_F(QueueTest, AFullDiskNeverCostsTheRecordsStored)
{
    const QString folder = QFileInfo(locations::analyticsPath()).absolutePath();
    // Puts the analytics folder on a file system of 256 KB, small enough for the test to fill. The
    // queue is started again after it, so that it works with files in there.
    QV_TEST_ON_A_SMALL_TMPFS(folder, 256 * 1024);
    startAgent();
    LogCapture log;
    for (int i = 0; i < 30; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), kProperties);
        // True after the twentieth call: e0 to e19 go into the file, and e20 to e29 are appended
        // to a new journal.
        if (i == 19) {
            m_queue->saveAnalytics(); // some in the file, the rest in the journal
        }
    }
    const QVariantList stored = fileRecords();
    // Must hold before the disk is filled, since the later checks compare with this list.
    ASSERT_EQ(stored, m_queue->events());
    // A sync of the journal the save replaced holds its pages until it ends;
    // the disk is filled after that, so that no room appears later.
    QThreadPool::globalInstance()->waitForDone();
    fillFileSystem(folder);
    // Each larger than what is left of the journal's last page.
    for (int i = 30; i < 40; ++i) {
        // 5,000 bytes is more than a page of 4,096, so an append can't fit into space already
        // taken. The seed gives each record its own content, the same on every run.
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"),
            {{QStringLiteral("blob"), randomBytes(5000, quint32(i))}});
    }
    // None of the ten new records was stored, and none of the thirty old ones was lost or cut
    // short.
    EXPECT_EQ(fileRecords(), stored);
    // The calls that could not be stored are still in memory, 30 and 10, and can be sent or
    // written later.
    EXPECT_EQ(m_queue->events().size(), 40);
    EXPECT_TRUE(m_queue->isRewriteDue());
    // Ten calls fail to be stored but just two lines are logged, so a full disk doesn't flood the
    // log.
    EXPECT_EQ(log.lines().filter(QStringLiteral("No space left on device")).size(), 2)
        << log.lines().join(QLatin1Char('\n')).toStdString();

    QFile::remove(folder + QStringLiteral("/filler"));
    // The rewrite comes by itself once there is room; the test makes no further call to cause it.
    ASSERT_TRUE(waitFor([&] { return !m_queue->isRewriteDue(); }));
    EXPECT_EQ(fileRecords(), m_queue->events());
    // Hidden files are listed too, so neither a journal nor a half-written temporary file may be
    // left beside the list.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("analytics")});
    const QVariantList all = m_queue->events();
    startAgent();
    // The restart reads all 40 back from the disk, including the ten made while it was full.
    EXPECT_EQ(m_queue->events(), all);
}
