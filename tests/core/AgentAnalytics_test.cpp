#include "core/AgentHarness.h"
#include "support/HttpRecorder.h"
#include "wire/PropertyList.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

QProcessEnvironment analyticsEnvironment(const HttpRecorder& service, const char* reachability)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QUORVANDEL_ANALYTICS_BASE_URL"), service.baseUrl());
    extra.insert(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY"), QStringLiteral("write-key-1"));
    extra.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QLatin1String(reachability));
    // No public-address lookups leave this machine: dig is absent, so both lookups give the empty text.
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), QStringLiteral("/nonexistent/dig"));
    extra.insert(QStringLiteral("QUORVANDEL_LOOKUP_GEOLOCATION_HOST"), service.hostAndPort());
    return extra;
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
            const auto queue = plist::readFile(eventsFile);
            return queue && queue->toList().size() == 1;
        })) << agent.output().toStdString();
        EXPECT_EQ(service.count(), 0);
    }
    {
        AgentRun agent(home, analyticsEnvironment(service, "reachable"));
        ASSERT_TRUE(waitFor([&] { return service.count() >= 1; }, 20000)) << agent.output().toStdString();
        ASSERT_TRUE(waitFor([&] { return plist::readFile(eventsFile)->toList().isEmpty(); }))
            << agent.output().toStdString();
        const QList<RecordedRequest> sent = service.requests();
        const auto tracks = std::count_if(sent.begin(), sent.end(),
            [](const RecordedRequest& request) { return request.path == "/v1/track"; });
        EXPECT_EQ(tracks, 1);
        const auto track = std::find_if(sent.begin(), sent.end(),
            [](const RecordedRequest& request) { return request.path == "/v1/track"; });
        ASSERT_NE(track, sent.end());
        EXPECT_EQ(track->method, "POST");
        EXPECT_EQ(track->header("Authorization"), "Basic " + QByteArray("write-key-1:").toBase64());
        const QJsonObject body = track->json();
        EXPECT_EQ(body.value(QStringLiteral("event")).toString(), QStringLiteral("Clicked"));
        EXPECT_TRUE(body.contains(QStringLiteral("anonymousId")));
        EXPECT_EQ(
            body.value(QStringLiteral("properties")).toObject().value(QStringLiteral("button")).toString(),
            QStringLiteral("start"));
        // The secret never reaches the Agent's log.
        EXPECT_FALSE(agent.output().contains(QStringLiteral("write-key-1")));
    }
}

} // namespace qv::test
