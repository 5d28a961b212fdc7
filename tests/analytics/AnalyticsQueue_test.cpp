#include "analytics/AnalyticsQueue.h"
#include "analytics/LocalDns.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "support/HttpRecorder.h"
#include "support/TestSupport.h"
#include "wire/PropertyList.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

QVariantList fileRecords()
{
    const auto contents = plist::readFile(locations::analyticsPath());
    return contents ? contents->toList() : QVariantList {QStringLiteral("no file")};
}

QString eventOf(const RecordedRequest& request)
{
    return request.path == "/v1/identify" ? QStringLiteral("identify")
                                          : request.json().value("event").toString();
}

// The "event" of each request, or "identify", sorted: a pass sends its
// requests in order, but over several connections they may arrive in any.
QStringList sentEvents(const HttpRecorder& service)
{
    QStringList events;
    for (const RecordedRequest& request : service.requests()) {
        events << eventOf(request);
    }
    events.sort();
    return events;
}

// The request that carried an event.
RecordedRequest requestFor(const HttpRecorder& service, const QString& event)
{
    for (const RecordedRequest& request : service.requests()) {
        if (eventOf(request) == event) {
            return request;
        }
    }
    return {};
}

// An Agent's analytics: the queue, the tracker and the lookups, against a
// local analytics service, a local geolocation service and a local DNS server.
class QueueTest : public LocalDnsSuite
{
protected:
    QueueTest()
    {
        m_geo.answerAll(200, "NL\n");
        startAgent();
    }

    // A new start of the Agent: the queue loads its file.
    void startAgent()
    {
        m_queue.reset();
        m_tracker.reset();
        m_lookup.reset();
        SegmentTrackerEnvironment trackerEnv;
        trackerEnv.clock = &m_clock;
        trackerEnv.timeZone = QTimeZone::utc();
        trackerEnv.baseUrl = m_service.baseUrl();
        trackerEnv.analyticsDisabled = [this] { return m_disabled; };
        trackerEnv.publicAddress = &m_address;
        trackerEnv.http = &m_http;
        m_tracker = std::make_unique<QSegmentTracker>(Secret(QStringLiteral("key")), trackerEnv);

        PublicAddressLookup::Config lookup;
        lookup.digProgram = s_dns->digProgram();
        lookup.resolver = QStringLiteral("127.0.0.1");
        lookup.geolocationHost = m_geo.hostAndPort();
        m_lookup = std::make_unique<PublicAddressLookup>(lookup, m_http);

        AnalyticsQueue::Environment env;
        env.tracker = m_tracker.get();
        env.lookup = m_lookup.get();
        env.publicAddress = &m_address;
        env.isReachable = [this] { return m_reachable; };
        env.relayLog = RelayLog([this](const QString& message, bool, bool) { m_relayed << message; });
        env.maxRecords = m_maxRecords;
        m_queue = std::make_unique<AnalyticsQueue>(env);
        m_queue->load();
        m_queue->setHasNetwork(false);
    }

    void goOnline()
    {
        m_reachable = true;
        m_queue->networkStateChanged();
    }

    // Waits until the service has seen n requests and their answers are handled.
    // (curl sends a request again once when a reused connection closes
    // without an answer, so a hang-up may be counted twice: exact = false.)
    void settle(int n, bool exact = true)
    {
        ASSERT_TRUE(waitFor([&] { return m_service.count() >= n; })) << m_service.count();
        ASSERT_TRUE(waitFor([&] { return m_queue->pendingAnswers() == 0; }));
        // Nothing more is sent.
        waitFor([] { return false; }, 300);
        if (exact) {
            EXPECT_EQ(m_service.count(), n);
        }
    }

    ScratchHome m_home;
    CurlHttpClient m_http;
    HttpRecorder m_service;
    HttpRecorder m_geo;
    ManualClock m_clock;
    PublicAddress m_address;
    bool m_reachable = false;
    bool m_disabled = false;
    int m_maxRecords = 10000;
    QStringList m_relayed;
    std::unique_ptr<QSegmentTracker> m_tracker;
    std::unique_ptr<PublicAddressLookup> m_lookup;
    std::unique_ptr<AnalyticsQueue> m_queue;
};

const QVariantMap kTraits {{QStringLiteral("plan"), QStringLiteral("pro")}};
const QVariantMap kProperties {{QStringLiteral("seats"), qint64(3)}};

} // namespace

TEST_F(QueueTest, OfflineCallsAreQueuedAndWrittenThenSentWhenTheNetworkComes)
{
    QFile::remove(locations::analyticsPath());
    m_queue->load();
    m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
    EXPECT_EQ(
        fileRecords(), (QVariantList {AnalyticsQueue::identifyRecord(QStringLiteral("user-7"), kTraits)}));
    EXPECT_TRUE(m_relayed.last().startsWith(
        QStringLiteral("AGENT: -[QAgent saveAnalytics] writing 1 analytics records to ")));

    m_queue->trackEvent(QStringLiteral("with user"), QStringLiteral("user-7"), kProperties);
    m_queue->trackEvent(QStringLiteral("no user"), std::nullopt, kProperties);
    m_queue->trackEvent(QStringLiteral("empty user"), QString(), kProperties);
    const QVariantList queued = m_queue->events();
    ASSERT_EQ(queued.size(), 4);
    EXPECT_EQ(queued.at(1).toMap(),
        (QVariantMap {{QStringLiteral("event"), QStringLiteral("with user")},
            {QStringLiteral("userID"), QStringLiteral("user-7")},
            {QStringLiteral("properties"), kProperties}}));
    EXPECT_FALSE(queued.at(2).toMap().contains(QStringLiteral("userID")));
    EXPECT_EQ(queued.at(3).toMap().value(QStringLiteral("userID")), QVariant(QString()));
    EXPECT_EQ(fileRecords(), queued);
    waitFor([] { return false; }, 100);
    EXPECT_EQ(m_service.count(), 0);

    goOnline();
    settle(4);
    EXPECT_EQ(sentEvents(m_service),
        (QStringList {QStringLiteral("empty user"), QStringLiteral("identify"), QStringLiteral("no user"),
            QStringLiteral("with user")}));
    const auto requests = m_service.requests();
    EXPECT_EQ(requestFor(m_service, QStringLiteral("with user")).json().value("userId").toString(),
        QStringLiteral("user-7"));
    EXPECT_TRUE(requestFor(m_service, QStringLiteral("no user")).json().contains("anonymousId"));
    EXPECT_TRUE(requestFor(m_service, QStringLiteral("empty user")).json().contains("anonymousId"));
    EXPECT_FALSE(requestFor(m_service, QStringLiteral("empty user")).json().contains("userId"));
    // The lookups came first: every request carries the address and country.
    for (const RecordedRequest& request : requests) {
        const QJsonObject values
            = request.json().value(request.path == "/v1/identify" ? "traits" : "properties").toObject();
        EXPECT_EQ(values.value("ip").toString(), QLatin1String(LocalDns::kAddress));
        EXPECT_EQ(values.value("country").toString(), QStringLiteral("NL"));
        EXPECT_EQ(request.json().value("context").toObject().value("ip").toString(),
            QLatin1String(LocalDns::kAddress));
    }
    EXPECT_TRUE(m_queue->events().isEmpty());
    EXPECT_EQ(fileRecords(), QVariantList());
}

TEST_F(QueueTest, OnlineCallsThatAreNotTakenAreQueued)
{
    struct Case
    {
        const char* name;
        RecordedAnswer answer;
        bool queued;
        // Holds the identify's answer back so that the track's failure comes first.
        int identifyDelayMs = 0;
    } cases[] = {
        {"200", {200, "{}", false}, false},
        {"500", {500, "{}", false}, true},
        {"400", {400, "{}", false}, true},
        {"no answer", {200, "", true}, true},
        {"500, the first call answered last", {500, "{}", false}, true, 300},
        {"no answer, the first call answered last", {200, "", true}, true, 300},
    };
    goOnline();
    int sent = 0;
    for (const Case& c : cases) {
        m_service.setResponder([&](const RecordedRequest& request, int) {
            RecordedAnswer answer = c.answer;
            if (request.path == "/v1/identify") {
                answer.delayMs = c.identifyDelayMs;
            }
            return answer;
        });
        m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
        m_queue->trackEvent(QStringLiteral("event"), std::nullopt, kProperties);
        sent += 2;
        settle(sent, false);
        sent = m_service.count();
        const QVariantList expected = c.queued
            ? QVariantList {AnalyticsQueue::identifyRecord(QStringLiteral("user-7"), kTraits),
                AnalyticsQueue::trackRecord(QStringLiteral("event"), std::nullopt, kProperties)}
            : QVariantList {};
        EXPECT_EQ(m_queue->events(), expected) << c.name;
        if (c.queued) {
            EXPECT_EQ(fileRecords(), expected) << c.name;
        }
        // Clear the queue for the next case.
        m_queue.reset();
        QFile::remove(locations::analyticsPath());
        startAgent();
        m_queue->setHasNetwork(true);
    }
}

TEST_F(QueueTest, NoServiceAtAllKeepsTheCall)
{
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
    AnalyticsQueue::Environment queueEnv;
    queueEnv.tracker = &refused;
    queueEnv.publicAddress = &m_address;
    AnalyticsQueue queue(queueEnv);
    queue.setHasNetwork(true);
    queue.trackEvent(QStringLiteral("refused"), QStringLiteral("u"), {});
    ASSERT_TRUE(waitFor([&] { return queue.events().size() == 1; }));
    queue.sendAnalytics();
    waitFor([] { return false; }, 500);
    EXPECT_EQ(queue.events().size(), 1);
    EXPECT_EQ(fileRecords().size(), 1);
}

TEST_F(QueueTest, APassKeepsOnlyWhatWasRefused)
{
    for (const char* name : {"first", "second", "third"}) {
        m_queue->trackEvent(QString::fromLatin1(name), QStringLiteral("u"), kProperties);
    }
    m_service.setResponder([](const RecordedRequest& request, int) {
        return RecordedAnswer {request.json().value("event") == "second" ? 400 : 200, "{}", false};
    });
    goOnline();
    settle(3);
    const QVariantList expected {
        AnalyticsQueue::trackRecord(QStringLiteral("second"), QStringLiteral("u"), kProperties)};
    EXPECT_EQ(m_queue->events(), expected);
    EXPECT_EQ(fileRecords(), expected);
}

TEST_F(QueueTest, EqualRecordsAreDeliveredOneByOne)
{
    m_queue->trackEvent(QStringLiteral("same"), QStringLiteral("u"), kProperties);
    m_queue->trackEvent(QStringLiteral("same"), QStringLiteral("u"), kProperties);
    m_service.setResponder([](const RecordedRequest&, int index) {
        return RecordedAnswer {index == 0 ? 200 : 400, "{}", false};
    });
    goOnline();
    settle(2);
    const QVariantList expected {
        AnalyticsQueue::trackRecord(QStringLiteral("same"), QStringLiteral("u"), kProperties)};
    EXPECT_EQ(m_queue->events(), expected);
    EXPECT_EQ(fileRecords(), expected);
}

TEST_F(QueueTest, OnlyAChangeToReachableLooksUpAndSends)
{
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    m_service.answerAll(500);
    goOnline();
    settle(1);
    EXPECT_EQ(m_geo.count(), 1);
    EXPECT_EQ(m_relayed.filter(QStringLiteral("networkStateChanged:] reachable 1")).size(), 1);

    // A second report of the same state does nothing.
    m_queue->networkStateChanged();
    settle(1);
    EXPECT_EQ(m_geo.count(), 1);

    // Going away keeps the values; coming back looks them up again and replaces them.
    m_reachable = false;
    m_queue->networkStateChanged();
    EXPECT_FALSE(m_queue->hasNetwork());
    EXPECT_EQ(m_address.country, QStringLiteral("NL"));
    m_geo.answerAll(200, "DE\n");
    m_service.answerAll(200);
    goOnline();
    settle(2);
    EXPECT_EQ(m_geo.count(), 2);
    EXPECT_EQ(m_address.ipAddress, QLatin1String(LocalDns::kAddress));
    EXPECT_EQ(m_address.country, QStringLiteral("DE"));
    EXPECT_EQ(m_service.requests().at(1).json().value("properties").toObject().value("country").toString(),
        QStringLiteral("DE"));
    EXPECT_TRUE(m_queue->events().isEmpty());
}

TEST_F(QueueTest, TheQueueSurvivesARestartAndIsSentOnce)
{
    m_queue->identifyUser(QStringLiteral("user-7"), kTraits);
    m_queue->trackEvent(QStringLiteral("event"), std::nullopt, kProperties);
    startAgent();
    EXPECT_EQ(m_queue->events().size(), 2);
    goOnline();
    settle(2);
    EXPECT_EQ(sentEvents(m_service), (QStringList {QStringLiteral("event"), QStringLiteral("identify")}));

    startAgent();
    EXPECT_TRUE(m_queue->events().isEmpty());
    goOnline();
    settle(2);
}

TEST_F(QueueTest, DisabledAnalyticsKeepsTheQueueAndDropsDirectCalls)
{
    m_queue->trackEvent(QStringLiteral("queued"), QStringLiteral("u"), kProperties);
    m_disabled = true;
    goOnline();
    m_queue->trackEvent(QStringLiteral("direct"), QStringLiteral("u"), kProperties);
    waitFor([] { return false; }, 300);
    EXPECT_EQ(m_service.count(), 0);
    EXPECT_EQ(m_queue->events(),
        (QVariantList {
            AnalyticsQueue::trackRecord(QStringLiteral("queued"), QStringLiteral("u"), kProperties)}));
    EXPECT_EQ(fileRecords(), m_queue->events());

    m_disabled = false;
    m_queue->sendAnalytics();
    settle(1);
    EXPECT_TRUE(m_queue->events().isEmpty());
}

TEST_F(QueueTest, UnusableFilesGiveAnEmptyQueue)
{
    const QString path = locations::analyticsPath();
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
    QFile::remove(path);
    m_queue->load();
    EXPECT_TRUE(m_queue->events().isEmpty());
    // Items that are no records are left out.
    plist::writeFileAtomically(
        path, QVariantList {QStringLiteral("text"), AnalyticsQueue::identifyRecord(QStringLiteral("u"), {})});
    m_queue->load();
    EXPECT_EQ(m_queue->events().size(), 1);
}

TEST_F(QueueTest, TheQueueIsBounded)
{
    m_maxRecords = 3;
    QFile::remove(locations::analyticsPath());
    startAgent();
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        m_queue->trackEvent(QStringLiteral("e%1").arg(i), QStringLiteral("u"), {});
    }
    QStringList kept;
    for (const QVariant& record : fileRecords()) {
        kept << record.toMap().value(QStringLiteral("event")).toString();
    }
    EXPECT_EQ(kept, (QStringList {QStringLiteral("e2"), QStringLiteral("e3"), QStringLiteral("e4")}));
    EXPECT_EQ(log.lines().filter(QStringLiteral("analytics queue full")).size(), 2);
}
