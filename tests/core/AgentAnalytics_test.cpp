#include "analytics/LocalDns.h"
#include "analytics/TlsFront.h"
#include "core/AgentHarness.h"
#include "platform/UserDefaults.h"
#include "support/HttpRecorder.h"
#include "support/StoredEvents.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <gtest/gtest.h>
#include <numeric>

namespace qv::test {
namespace {

QProcessEnvironment analyticsEnvironment(const HttpRecorder& service, const char* reachability)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QUORVANDEL_ANALYTICS_BASE_URL"), service.baseUrl());
    extra.insert(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY"), QStringLiteral("write-key-1"));
    extra.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QLatin1String(reachability));
    // No public-address lookups leave this machine: dig is absent and nothing
    // listens where the country is asked, so both lookups give the empty text.
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), QStringLiteral("/nonexistent/dig"));
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_GEOLOCATION_HOST"),
        QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()));
    return extra;
}

// The members of every batch the service received.
QList<QJsonObject> batchedMessages(const HttpRecorder& service)
{
    QList<QJsonObject> messages;
    for (const RecordedRequest& request : service.requests()) {
        if (request.path == "/v1/batch") {
            for (const QJsonValue& member : request.json().value(QStringLiteral("batch")).toArray()) {
                messages << member.toObject();
            }
        }
    }
    return messages;
}

QVariantMap trackCall(const QString& event, const QVariantMap& properties = {})
{
    return {{QStringLiteral("trackEvent"), event},
        {QStringLiteral("properties"),
            properties.isEmpty() ? QVariantMap {{QStringLiteral("button"), QStringLiteral("start")}}
                                 : properties}};
}

QJsonObject messageNamed(const HttpRecorder& service, const QString& event)
{
    for (const QJsonObject& message : batchedMessages(service)) {
        if (message.value(QStringLiteral("event")).toString() == event) {
            return message;
        }
    }
    return {};
}

// An orderly end: the Agent leaves its queue in the events file alone.
void endInOrder(AgentRun& agent)
{
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.output().toStdString();
}

QList<RecordedRequest> batches(const HttpRecorder& service)
{
    QList<RecordedRequest> requests = service.requests();
    requests.removeIf([](const RecordedRequest& request) { return request.path != "/v1/batch"; });
    return requests;
}

bool isWellFormedXml(const QByteArray& bytes)
{
    QXmlStreamReader reader(bytes);
    while (!reader.atEnd()) {
        reader.readNext();
    }
    return !reader.hasError();
}

const QRegularExpression kUtcWithMilliseconds(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));

} // namespace

// A track call made while offline is kept in the events file, survives a
// restart, and is sent once when the restarted Agent finds the network.
TEST(AgentAnalytics, AnEventQueuedOfflineIsSentOnceAfterARestart)
{
    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    const QString eventsFile = home.file(QStringLiteral("data/com.quorvandel.Agent/analytics"));
    {
        AgentRun agent(home, analyticsEnvironment(service, "unreachable"));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("Clicked")));
        ASSERT_TRUE(waitFor([&] {
            const auto queue = storedEvents(eventsFile);
            return queue && queue->size() == 1;
        })) << agent.output().toStdString();
        EXPECT_EQ(service.count(), 0);
    }
    {
        AgentRun agent(home, analyticsEnvironment(service, "reachable"));
        ASSERT_TRUE(waitFor([&] { return service.count() >= 1; }, 20000)) << agent.output().toStdString();
        ASSERT_TRUE(waitFor([&] { return plist::readFile(eventsFile)->toList().isEmpty(); }))
            << agent.output().toStdString();
        const QList<RecordedRequest> sent = service.requests();
        const auto batch = std::find_if(sent.begin(), sent.end(),
            [](const RecordedRequest& request) { return request.path == "/v1/batch"; });
        ASSERT_NE(batch, sent.end());
        EXPECT_EQ(batch->method, "POST");
        EXPECT_EQ(batch->header("Authorization"), "Basic " + QByteArray("write-key-1:").toBase64());
        const QList<QJsonObject> messages = batchedMessages(service);
        ASSERT_EQ(messages.size(), 1);
        const QJsonObject body = messages.at(0);
        EXPECT_EQ(body.value(QStringLiteral("type")).toString(), QStringLiteral("track"));
        EXPECT_EQ(body.value(QStringLiteral("event")).toString(), QStringLiteral("Clicked"));
        EXPECT_TRUE(body.contains(QStringLiteral("anonymousId")));
        EXPECT_EQ(body.value(QStringLiteral("messageId")).toString().size(), 36);
        EXPECT_EQ(
            body.value(QStringLiteral("properties")).toObject().value(QStringLiteral("button")).toString(),
            QStringLiteral("start"));
        // The secret never reaches the Agent's log.
        EXPECT_FALSE(agent.output().contains(QStringLiteral("write-key-1")));
    }
}

// Without a write key nothing leaves the machine, also while the network is
// reachable; the calls wait in the events file and go out once a key is set.
TEST(AgentAnalytics, WithoutAWriteKeyNothingIsSentUntilOneIsSet)
{
    ScratchHome home;
    HttpRecorder service;
    const QString eventsFile = home.file(QStringLiteral("data/com.quorvandel.Agent/analytics"));
    QProcessEnvironment noKey = analyticsEnvironment(service, "reachable");
    noKey.remove(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY"));
    {
        AgentRun agent(home, noKey);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("identifyUser:withTraits:"),
            {{QStringLiteral("identifyUser"), QStringLiteral("u1")},
                {QStringLiteral("withTraits"),
                    QVariantMap {{QStringLiteral("plan"), QStringLiteral("team")}}}});
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("Clicked")));
        ASSERT_TRUE(waitFor([&] {
            const auto queue = storedEvents(eventsFile);
            return queue && queue->size() == 2;
        })) << agent.output().toStdString();
        waitFor([] { return false; }, 500);
        EXPECT_EQ(service.count(), 0);
        EXPECT_EQ(agent.logMessages().filter(QStringLiteral("analytics.write_key is not set")).size(), 1);
    }
    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == 2; }, 20000))
        << agent.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return plist::readFile(eventsFile)->toList().isEmpty(); }));
}

// Every record the Agent has taken survives SIGKILL, whenever it comes, and
// is sent once after the restart; what was in flight is kept or lost as a
// whole, in the order sent. A torn end of the journal (a write the kill cut
// short) costs nothing before it.
TEST(AgentAnalytics, RecordsTakenSurviveAKillAndAreSentOnce)
{
    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    const QString eventsFile = home.file(QStringLiteral("data/com.quorvandel.Agent/analytics"));
    constexpr int kTaken = 300;
    constexpr int kSent = 9000;
    const auto track = [](MainAppPeer& app, int i) {
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("e%1").arg(i)));
    };
    {
        AgentRun agent(home, analyticsEnvironment(service, "unreachable"));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        for (int i = 0; i < kTaken; ++i) {
            track(app, i);
        }
        ASSERT_TRUE(app.sync());
        for (int i = kTaken; i < kSent; ++i) {
            track(app, i);
        }
        app.client().flush();
        // The kill falls among the calls still coming in.
        const QString written
            = QStringLiteral("AGENT: -[QAgent saveAnalytics] writing %1 analytics records").arg(kTaken + 1);
        ASSERT_TRUE(waitFor([&] {
            return std::any_of(app.calls().cbegin(), app.calls().cend(), [&](const ReceivedCall& call) {
                return call.arguments.value(QStringLiteral("agentLog")).toString().startsWith(written);
            });
        }));
        agent.signal(SIGKILL);
        EXPECT_EQ(agent.waitForExit(), std::nullopt);
    }
    const QString journal = journalPathOf(eventsFile);
    ASSERT_TRUE(QFileInfo(journal).size() > 0);
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(readFile(journal).mid(4, 20));
    }

    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto stored = storedEvents(eventsFile);
            return service.count() > 0 && stored && stored->isEmpty();
        },
        30000))
        << agent.output().toStdString();
    EXPECT_EQ(
        agent.logMessages().filter(QStringLiteral("ignoring the file %1: what follows").arg(journal)).size(),
        1)
        << agent.output().toStdString();
    // Batches may arrive in any order: the events by their number.
    QList<int> events;
    QSet<QString> messageIds;
    for (const QJsonObject& message : batchedMessages(service)) {
        events << message.value(QStringLiteral("event")).toString().mid(1).toInt();
        messageIds.insert(message.value(QStringLiteral("messageId")).toString());
    }
    std::sort(events.begin(), events.end());
    ASSERT_GE(events.size(), kTaken);
    EXPECT_LE(events.size(), kSent);
    EXPECT_EQ(messageIds.size(), events.size());
    QList<int> taken(events.size());
    std::iota(taken.begin(), taken.end(), 0);
    EXPECT_EQ(events, taken);
}

// A resolver that never answers keeps dig waiting; the app link answers
// meanwhile, and what dig prints when it gives up is not taken for the address.
TEST(AgentAnalytics, ASilentResolverLeavesTheAppLinkAnswering)
{
    ScratchHome home;
    HttpRecorder service;
    SilentResolver resolver(home.path(), QStringLiteral("dig-silent"), QStringLiteral("+time=3 +tries=1"));
    QProcessEnvironment extra = analyticsEnvironment(service, "reachable");
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), resolver.digProgram());
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_RESOLVER"), QStringLiteral("127.0.0.1"));
    AgentRun agent(home, extra);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(waitFor([&] { return resolver.digRunning(); })) << agent.output().toStdString();

    QElapsedTimer roundTrip;
    roundTrip.start();
    ASSERT_TRUE(app.sync());
    EXPECT_LT(roundTrip.elapsed(), 100);
    EXPECT_TRUE(resolver.digRunning());
    // A call made while dig waits goes out after the lookup, with no address.
    app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("While Looking Up")));
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == 1; }, 20000))
        << agent.output().toStdString();
    const QJsonObject message = batchedMessages(service).at(0);
    EXPECT_EQ(message.value(QStringLiteral("event")).toString(), QStringLiteral("While Looking Up"));
    EXPECT_EQ(message.value(QStringLiteral("context")).toObject().value(QStringLiteral("ip")).toString(),
        QString());
    EXPECT_EQ(message.value(QStringLiteral("properties")).toObject().value(QStringLiteral("ip")).toString(),
        QString());
}

// What a call holds comes back exactly after an orderly restart, through
// the events file (well-formed XML): a date's milliseconds, a control
// character; the call's time is in UTC with milliseconds, and the batch
// carries the time it was sent.
TEST(AgentAnalytics, ValuesSurviveAnOrderlyRestartExactly)
{
    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    const QString eventsFile = home.file(QStringLiteral("data/com.quorvandel.Agent/analytics"));
    const QDateTime when(QDate(2026, 12, 19), QTime(1, 2, 3, 456), QTimeZone::utc());
    const QString text = QStringLiteral("a") + QChar(0x01) + QStringLiteral("b");
    {
        AgentRun agent(home, analyticsEnvironment(service, "unreachable"));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("trackEvent:user:properties:"),
            trackCall(
                QStringLiteral("Exact"), {{QStringLiteral("when"), when}, {QStringLiteral("text"), text}}));
        ASSERT_TRUE(app.sync());
        endInOrder(agent);
    }
    EXPECT_TRUE(isWellFormedXml(readFile(eventsFile))) << readFile(eventsFile).toStdString();
    EXPECT_EQ(storedEvents(eventsFile).value_or(QVariantList()).size(), 1);

    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == 1; }, 20000))
        << agent.output().toStdString();
    const QJsonObject message = batchedMessages(service).at(0);
    const QJsonObject properties = message.value(QStringLiteral("properties")).toObject();
    EXPECT_EQ(
        properties.value(QStringLiteral("when")).toString(), QStringLiteral("2026-12-19T01:02:03.456Z"));
    EXPECT_EQ(properties.value(QStringLiteral("text")).toString(), text);
    const QString timestamp = message.value(QStringLiteral("timestamp")).toString();
    EXPECT_TRUE(kUtcWithMilliseconds.match(timestamp).hasMatch()) << timestamp.toStdString();
    const QString sentAt = batches(service).at(0).json().value(QStringLiteral("sentAt")).toString();
    EXPECT_TRUE(kUtcWithMilliseconds.match(sentAt).hasMatch()) << sentAt.toStdString();
    EXPECT_GE(sentAt, timestamp);
}

// A call made while the user has opted out is dropped when it is made, even
// offline: clearing the opt-out later never sends it.
TEST(AgentAnalytics, AnOptedOutCallIsNeverSent)
{
    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    const QString defaults = home.file(QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist"));
    {
        AgentRun agent(home, analyticsEnvironment(service, "unreachable"));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        UserDefaults(defaults).setBool(QLatin1String(kDefaultsDisableAnalyticsKey), true);
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("Opted Out")));
        ASSERT_TRUE(app.sync());
        UserDefaults(defaults).setBool(QLatin1String(kDefaultsDisableAnalyticsKey), false);
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("Opted In")));
        ASSERT_TRUE(app.sync());
        EXPECT_EQ(agent.logMessages().filter(QStringLiteral("disableAnalytics")).size(), 1);
        EXPECT_TRUE(agent.logMessages().filter(QStringLiteral("Opted Out")).isEmpty());
        endInOrder(agent);
    }
    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(waitFor([&] { return !batchedMessages(service).isEmpty(); }, 20000))
        << agent.output().toStdString();
    waitFor([] { return false; }, 500);
    const QList<QJsonObject> messages = batchedMessages(service);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.at(0).value(QStringLiteral("event")).toString(), QStringLiteral("Opted In"));
}

// A call carries the public address and country known when it was made,
// also when it goes out later from another address.
TEST(AgentAnalytics, ACallKeepsTheAddressItWasMadeAt)
{
    ScratchHome home;
    HttpRecorder service;
    HttpRecorder geolocation;
    geolocation.setResponder([](const RecordedRequest& request, int) {
        return RecordedAnswer {200, request.path.startsWith("/203.0.113.7/") ? "NL\n" : "DE\n", false};
    });
    // The country is asked over HTTPS, of a service with a CA of its own.
    QDir().mkpath(home.file(QStringLiteral("tls")));
    TlsFront tls(home.file(QStringLiteral("tls")), geolocation.port());
    ASSERT_TRUE(tls.ready());
    const auto environment = [&](const LocalDns& dns) {
        QProcessEnvironment extra = analyticsEnvironment(service, "reachable");
        extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), dns.digProgram());
        extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_RESOLVER"), QStringLiteral("127.0.0.1"));
        extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_GEOLOCATION_HOST"), tls.hostAndPort());
        extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_CA_FILE"), tls.caFile());
        return extra;
    };
    const QString first = home.file(QStringLiteral("dns-first"));
    const QString second = home.file(QStringLiteral("dns-second"));
    QDir().mkpath(first);
    QDir().mkpath(second);
    {
        // The service takes nothing: the call waits in the queue.
        service.answerAll(500);
        LocalDns dns(first, QStringLiteral("203.0.113.7"));
        ASSERT_TRUE(dns.ready());
        AgentRun agent(home, environment(dns));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        ASSERT_TRUE(waitFor([&] { return geolocation.count() == 1; }, 20000)) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("Made Here")));
        ASSERT_TRUE(waitFor([&] { return service.count() >= 1; }, 20000)) << agent.output().toStdString();
        endInOrder(agent);
    }
    service.clear();
    service.answerAll(200);
    LocalDns dns(second, QStringLiteral("198.51.100.9"));
    ASSERT_TRUE(dns.ready());
    AgentRun agent(home, environment(dns));
    ASSERT_TRUE(waitFor([&] { return !messageNamed(service, QStringLiteral("Made Here")).isEmpty(); }, 20000))
        << agent.output().toStdString();
    EXPECT_EQ(geolocation.requests().last().path, QByteArray("/198.51.100.9/country"));
    const QJsonObject message = messageNamed(service, QStringLiteral("Made Here"));
    const QJsonObject properties = message.value(QStringLiteral("properties")).toObject();
    EXPECT_EQ(message.value(QStringLiteral("context")).toObject().value(QStringLiteral("ip")).toString(),
        QStringLiteral("203.0.113.7"));
    EXPECT_EQ(properties.value(QStringLiteral("ip")).toString(), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(properties.value(QStringLiteral("country")).toString(), QStringLiteral("NL"));
}

// Online calls go out in batches, in the order made, each request with the
// time it was sent; an identify carries the machine's anonymous identifier.
TEST(AgentAnalytics, OnlineCallsGoInFewBatchesInOrder)
{
    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    // A call alone goes out soon after it is made.
    app.call(QStringLiteral("identifyUser:withTraits:"),
        {{QStringLiteral("identifyUser"), QStringLiteral("u1")},
            {QStringLiteral("withTraits"), QVariantMap {{QStringLiteral("plan"), QStringLiteral("team")}}}});
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == 1; }, 3000))
        << agent.output().toStdString();
    const QJsonObject identify = batchedMessages(service).at(0);
    EXPECT_EQ(identify.value(QStringLiteral("userId")).toString(), QStringLiteral("u1"));
    const QString anonymousId = identify.value(QStringLiteral("anonymousId")).toString();
    EXPECT_EQ(anonymousId.size(), 36);
    EXPECT_EQ(readFile(home.file(QStringLiteral("data/segmentio.anonymousId"))), anonymousId.toUtf8());

    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) {
        app.call(QStringLiteral("trackEvent:user:properties:"), trackCall(QStringLiteral("e%1").arg(i)));
    }
    ASSERT_TRUE(app.sync());
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == kCalls + 1; }, 20000))
        << agent.output().toStdString();
    const QList<RecordedRequest> requests = batches(service);
    EXPECT_LE(requests.size(), 1 + 10);
    for (const RecordedRequest& request : requests) {
        EXPECT_TRUE(
            kUtcWithMilliseconds.match(request.json().value(QStringLiteral("sentAt")).toString()).hasMatch());
    }
    const QList<QJsonObject> messages = batchedMessages(service).mid(1);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(messages.at(i).value(QStringLiteral("event")).toString(), QStringLiteral("e%1").arg(i));
        EXPECT_EQ(messages.at(i).value(QStringLiteral("anonymousId")).toString(), anonymousId);
    }
}

namespace {

// Where the Agent's requests may differ from analytics-node's, and why.
const QMap<QString, QString> kNodeOnlyFields {
    // The key goes in the Authorization header alone (as analytics-node sends
    // it there too): a body may end up in a log.
    {QStringLiteral("writeKey"), QStringLiteral("the write key stays out of bodies")},
    // The Node.js runtime analytics-node runs on; the Agent has none.
    {QStringLiteral("batch[]._metadata"), QStringLiteral("describes the Node.js runtime")},
};

const QRegularExpression kTimestampForm(
    QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)"));

QString formOf(const QJsonValue& value)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (kTimestampForm.match(text).hasMatch()) {
            // Same form: the same number of fraction digits and the same zone.
            QString form = text;
            for (QChar& c : form) {
                c = c.isDigit() ? QLatin1Char('9') : c;
            }
            return QStringLiteral("timestamp ") + form;
        }
        return QStringLiteral("string");
    }
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("boolean");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    default:
        return QStringLiteral("nothing");
    }
}

// Every field of theirs that ours lacks or holds in another form, by path.
void compareFields(
    const QJsonValue& theirs, const QJsonValue& ours, const QString& path, QStringList* differences)
{
    if (kNodeOnlyFields.contains(path)) {
        return;
    }
    if (ours.isUndefined()) {
        differences->append(path + QStringLiteral(": missing"));
        return;
    }
    if (formOf(theirs) != formOf(ours)) {
        differences->append(path + QStringLiteral(": ") + formOf(ours)
            + QStringLiteral(" where analytics-node has ") + formOf(theirs));
        return;
    }
    const QString prefix = path.isEmpty() ? QString() : path + QLatin1Char('.');
    if (theirs.isObject()) {
        const QJsonObject object = theirs.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            compareFields(it.value(), ours.toObject().value(it.key()), prefix + it.key(), differences);
        }
    } else if (theirs.isArray()) {
        // Batch members are compared by their place: the same calls in the same order.
        const QJsonArray array = theirs.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            compareFields(array.at(i), ours.toArray().at(i), path + QStringLiteral("[]"), differences);
        }
    }
}

} // namespace

// The same calls through @segment/analytics-node and through the Agent: every
// field analytics-node sends, the Agent sends too, in the same form (apart
// from kNodeOnlyFields).
TEST(AgentAnalytics, RequestsHoldEveryFieldAnalyticsNodeSends)
{
    HttpRecorder node;
    node.answerAll(200);
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral("node"),
        {QStringLiteral(QV_TESTS_DIR "/analytics/segment_node.js"), node.baseUrl(), QStringLiteral("calls")});
    // The recorder answers from this thread's event loop.
    ASSERT_TRUE(waitFor([&] { return script.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(script.exitCode(), 0) << "run npm install in tests/";
    ASSERT_EQ(batches(node).size(), 1);

    ScratchHome home;
    HttpRecorder service;
    service.answerAll(200);
    AgentRun agent(home, analyticsEnvironment(service, "reachable"));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    app.call(QStringLiteral("identifyUser:withTraits:"),
        {{QStringLiteral("identifyUser"), QStringLiteral("u1")},
            {QStringLiteral("withTraits"), QVariantMap {{QStringLiteral("plan"), QStringLiteral("team")}}}});
    app.call(QStringLiteral("trackEvent:user:properties:"),
        {{QStringLiteral("trackEvent"), QStringLiteral("Clicked")},
            {QStringLiteral("user"), QStringLiteral("u1")},
            {QStringLiteral("properties"),
                QVariantMap {{QStringLiteral("button"), QStringLiteral("start")},
                    {QStringLiteral("when"),
                        QDateTime(QDate(2026, 12, 19), QTime(1, 2, 3, 456), QTimeZone::utc())}}}});
    ASSERT_TRUE(waitFor([&] { return batchedMessages(service).size() == 2; }, 20000))
        << agent.output().toStdString();
    ASSERT_EQ(batches(service).size(), 1);

    const RecordedRequest theirs = batches(node).at(0);
    const RecordedRequest ours = batches(service).at(0);
    for (const char* header : {"Authorization", "Content-Type"}) {
        EXPECT_EQ(ours.header(header), theirs.header(header)) << header;
    }
    QStringList differences;
    compareFields(theirs.json(), ours.json(), QString(), &differences);
    EXPECT_TRUE(differences.isEmpty())
        << differences.join(QLatin1Char('\n')).toStdString()
        << "\nanalytics-node: " << theirs.body.toStdString() << "\nAgent: " << ours.body.toStdString();
}

} // namespace qv::test
