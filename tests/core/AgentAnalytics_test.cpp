#include "analytics/LocalDns.h"
#include "core/AgentHarness.h"
#include "support/HttpRecorder.h"
#include "support/StoredEvents.h"
#include "wire/PropertyList.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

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

QVariantMap trackCall(const QString& event)
{
    return {{QStringLiteral("trackEvent"), event},
        {QStringLiteral("properties"), QVariantMap {{QStringLiteral("button"), QStringLiteral("start")}}}};
}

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

} // namespace qv::test
