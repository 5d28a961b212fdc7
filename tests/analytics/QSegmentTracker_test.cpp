/*
 * Drives QSegmentTracker over real HTTP against a recording server and checks the bytes that
 * arrive, rather than the tracker's internals. A test builds its tracker from the fixture's
 * environment, makes a call, waits for the answer through answerOf, then reads the recorded
 * request as JSON. Clock, public address and opt-out flag belong to the fixture and are lent to
 * the tracker, so a test can change them between calls. Waiting for an answer before the next call
 * is what makes the index of a recorded request match the order of the calls.
 */
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "analytics/SegmentFormat.h"
#include "foundation/SystemLog.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"
#include "support/HttpRecorder.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// The tracker and the expected Authorization headers are both fed from this one value, so changing
// it needs no change in the checks.
const QString kWriteKey = QStringLiteral("Qv0123456789abcdefghijklmnopqrST");

// The environment holds pointers to the members of this fixture, so a tracker must not outlive it.
// Trackers are therefore locals of the test body, which are destroyed before the fixture is.
class TrackerTest : public ::testing::Test
{
protected:
    // A known address and country, so a test can tell what the tracker fills in from what a caller
    // passed.
    TrackerTest() { m_address = {QStringLiteral("203.0.113.7"), QStringLiteral("NL")}; }

    SegmentTrackerEnvironment environment()
    {
        SegmentTrackerEnvironment env;
        env.clock = &m_clock;
        env.timeZone = QTimeZone("Europe/Amsterdam");
        env.locale = QStringLiteral("nl-NL");
        env.baseUrl = m_service.baseUrl();
        // Reads the flag at the time of the call, not a copy of it, so a test can turn the opt-out
        // on or off after the tracker is built.
        env.analyticsDisabled = [this] { return m_disabled; };
        env.publicAddress = &m_address;
        env.http = &m_http;
        return env;
    }

    // Sends one call and waits for its answer; the handler's response.
    HttpResponse answerOf(const std::function<void(QSegmentTracker::CompletionHandler)>& call)
    {
        // Stays empty until the handler runs, which tells "no answer yet" from an answer whose
        // fields are all defaults.
        std::optional<HttpResponse> response;
        call([&](const HttpResponse& r) { response = r; });
        EXPECT_TRUE(waitFor([&] { return response.has_value(); }));
        // If the wait ran out, the expectation above has already failed the test; the default
        // response lets it carry on without reading an empty optional.
        return response.value_or(HttpResponse {});
    }

    // Declared first, so it is made before the other members and destroyed after them.
    ScratchHome m_home;
    HttpRecorder m_service;
    CurlHttpClient m_http;
    // Stands still until a test advances it, so expected times can be written as literals:
    // 11:07:42 becomes "2016-05-04T11:07:42.000Z".
    ManualClock m_clock {QDateTime(QDate(2016, 5, 4), QTime(11, 7, 42), QTimeZone::utc())};
    PublicAddress m_address;
    bool m_disabled = false;
};

} // namespace

TEST_F(TrackerTest, IdentifyRequest)
{
    QSegmentTracker tracker(Secret(kWriteKey), environment());
    const QVariantMap traits {{QStringLiteral("plan"), QStringLiteral("pro")},
        {QStringLiteral("ip"), QStringLiteral("10.0.0.1")},
        {QStringLiteral("country"), QStringLiteral("XX")}};
    const HttpResponse response
        = answerOf([&](auto handler) { tracker.identifyUser(QStringLiteral("user-7"), traits, handler); });
    EXPECT_EQ(response.status, 200);
    // An assertion and not an expectation, because the next line takes element 0 and must not run
    // on an empty list.
    ASSERT_EQ(m_service.count(), 1);
    const RecordedRequest request = m_service.requests().at(0);
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QByteArray("/v1/identify"));
    // Basic authorization encodes "user:password"; the key is the user and the password is empty,
    // hence the lone colon at the end.
    EXPECT_EQ(request.header("Authorization"), "Basic " + (kWriteKey.toUtf8() + ":").toBase64());
    EXPECT_EQ(request.header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));

    const QJsonObject body = request.json();
    // QJsonObject gives its keys in sorted order, so the expected list is alphabetical. Comparing
    // the whole list also fails on a member that was added, not just on one that is gone.
    EXPECT_EQ(QStringList(body.keys()),
        (QStringList {QStringLiteral("anonymousId"), QStringLiteral("context"),
            QStringLiteral("integrations"), QStringLiteral("messageId"), QStringLiteral("sentAt"),
            QStringLiteral("timestamp"), QStringLiteral("traits"), QStringLiteral("userId")}));
    EXPECT_EQ(body.value("userId").toString(), QStringLiteral("user-7"));
    // The machine's identifier goes beside the user's.
    EXPECT_EQ(body.value("anonymousId").toString(), tracker.anonymousId());
    EXPECT_EQ(body.value("timestamp").toString(), QStringLiteral("2016-05-04T11:07:42.000Z"));
    // Equal to the timestamp only because the clock does not move between the call and the
    // sending; the batch test below pulls the two apart.
    EXPECT_EQ(body.value("sentAt").toString(), QStringLiteral("2016-05-04T11:07:42.000Z"));
    const QJsonObject sentTraits = body.value("traits").toObject();
    EXPECT_EQ(sentTraits.value("plan").toString(), QStringLiteral("pro"));
    EXPECT_EQ(sentTraits.value("ip").toString(), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(sentTraits.value("country").toString(), QStringLiteral("NL"));
    const QJsonObject context = body.value("context").toObject();
    EXPECT_EQ(QStringList(context.keys()),
        (QStringList {QStringLiteral("app"), QStringLiteral("ip"), QStringLiteral("library"),
            QStringLiteral("locale"), QStringLiteral("os"), QStringLiteral("timezone")}));
    EXPECT_EQ(context.value("ip").toString(), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(context.value("library").toObject(),
        (QJsonObject {{"name", "quorvandel-agent"}, {"version", QV_BUILD_VERSION}}));
    EXPECT_EQ(context.value("app").toObject(),
        (QJsonObject {{"name", "Quorvandel Agent"}, {"version", QV_BUILD_VERSION},
            {"build", QV_BUILD_VERSION}, {"namespace", "com.quorvandel.Agent"}}));
    const QJsonObject os = context.value("os").toObject();
    // Name and version depend on the machine that runs the test, so only their presence and type
    // are checked.
    EXPECT_FALSE(os.value("name").toString().isEmpty());
    EXPECT_TRUE(os.value("version").isString());
    EXPECT_EQ(context.value("locale").toString(), QStringLiteral("nl-NL"));
    EXPECT_EQ(context.value("timezone").toString(), QStringLiteral("Europe/Amsterdam"));
    // The context can be asked for without sending, and with the same address and environment it
    // equals the one that was sent.
    EXPECT_EQ(tracker.context(), context);

    // The request as built: a time-out of 60 seconds.
    EXPECT_EQ(tracker.requestForIdentification(QStringLiteral("u"), {}).timeoutSeconds, 60);
    EXPECT_EQ(tracker.requestForTrackingEvent(QStringLiteral("e"), std::nullopt, {}).timeoutSeconds, 60);
}

TEST_F(TrackerTest, TrackWithAUserOrAnonymously)
{
    QSegmentTracker tracker(Secret(kWriteKey), environment());
    // A 64-bit integer, a date and raw bytes: the last two have no JSON type of their own and must
    // arrive as strings.
    const QVariantMap properties {
        {QStringLiteral("seats"), qint64(3)},
        {QStringLiteral("when"), QDateTime(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc())},
        {QStringLiteral("blob"), QByteArray("\x01\x02")},
    };
    // A named user, no user and an empty user. The last must be treated like the second, not sent
    // as an empty userId.
    const std::optional<QString> users[] = {QStringLiteral("user-7"), std::nullopt, QString()};
    for (const auto& user : users) {
        answerOf([&](auto handler) {
            tracker.trackEvent(QStringLiteral("Meeting Started"), user, properties, handler);
        });
    }
    const auto requests = m_service.requests();
    ASSERT_EQ(requests.size(), 3);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.path, QByteArray("/v1/track"));
        const QJsonObject body = request.json();
        EXPECT_EQ(body.value("event").toString(), QStringLiteral("Meeting Started"));
        // A track call carries one identifier or the other but not both, unlike the identify
        // request, which has the user's and the machine's side by side.
        EXPECT_FALSE(body.contains("userId") && body.contains("anonymousId"));
        const QJsonObject sent = body.value("properties").toObject();
        EXPECT_EQ(sent.value("seats").toInteger(), 3);
        EXPECT_EQ(sent.value("when").toString(), QStringLiteral("2026-12-18T09:00:00.000Z"));
        // The two bytes 01 02 in Base64.
        EXPECT_EQ(sent.value("blob").toString(), QStringLiteral("AQI="));
        EXPECT_EQ(sent.value("ip").toString(), QStringLiteral("203.0.113.7"));
        EXPECT_EQ(sent.value("country").toString(), QStringLiteral("NL"));
        EXPECT_TRUE(body.contains("context"));
        EXPECT_TRUE(body.contains("timestamp"));
    }
    EXPECT_EQ(requests.at(0).json().value("userId").toString(), QStringLiteral("user-7"));
    EXPECT_FALSE(requests.at(0).json().contains("anonymousId"));

    // No user and the empty user take the same anonymous identifier, the one in the file.
    const QString anonymous = requests.at(1).json().value("anonymousId").toString();
    // Five groups of upper-case hexadecimal digits, 8-4-4-4-12. Lower case would fail, so the case
    // is part of the stored form.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(anonymous)
            .hasMatch())
        << anonymous.toStdString();
    EXPECT_EQ(requests.at(2).json().value("anonymousId").toString(), anonymous);
    EXPECT_FALSE(requests.at(2).json().contains("userId"));
    // The file holds the identifier alone; a line break at its end would fail this comparison.
    EXPECT_EQ(readFile(locations::anonymousIdPath()), anonymous.toUtf8());

    // After a restart (a new tracker) the identifier stays.
    QSegmentTracker restarted(Secret(kWriteKey), environment());
    EXPECT_EQ(restarted.anonymousId(), anonymous);
}

TEST_F(TrackerTest, AStampGivenIsSentAndBatchesCarryTheSameMembers)
{
    QSegmentTracker tracker(Secret(kWriteKey), environment());
    // The time lies more than two hours before the fixture's clock, so a tracker that used its own
    // time would be noticed. The last field is the place; left empty, the address current when the
    // message is built is used.
    const SegmentStamp stamp {
        QStringLiteral("2016-05-04T09:00:00.120Z"), QStringLiteral("id-1"), std::nullopt};
    answerOf([&](auto handler) {
        tracker.trackEvent(QStringLiteral("e"), QStringLiteral("u"), {}, handler, stamp);
    });
    // Without one, each call gets the time of now and an identifier of its own.
    answerOf([&](auto handler) { tracker.identifyUser(QStringLiteral("u"), {}, handler); });
    // The same call again with the clock unmoved, so the message identifier is what must set the
    // two requests apart.
    answerOf([&](auto handler) { tracker.identifyUser(QStringLiteral("u"), {}, handler); });
    // A call that holds its place carries it, whatever the address is now.
    SegmentStamp placed = stamp;
    // Differs from the fixture's address in both parts, so the checks show which source was used.
    placed.place = SegmentPlace {QStringLiteral("198.51.100.1"), QStringLiteral("DE")};
    // Separates the time of sending from the earlier calls: 42.000 plus 250 ms gives the batch a
    // sentAt of 42.250.
    m_clock.advanceMs(250);
    // batchMessage only builds the bytes; nothing goes out before sendBatch. With three arguments
    // it makes an identify message from a user and traits, with four a track message from an
    // event, an optional user and properties.
    const QList<QByteArray> messages {
        tracker.batchMessage(QStringLiteral("u"), {{QStringLiteral("plan"), QStringLiteral("pro")}}, stamp),
        tracker.batchMessage(QStringLiteral("e"), std::nullopt, {}, stamp),
        tracker.batchMessage(QStringLiteral("e"), std::nullopt, {}, placed)};
    const HttpResponse response = answerOf([&](auto handler) { tracker.sendBatch(messages, handler); });
    EXPECT_EQ(response.status, 200);

    const auto requests = m_service.requests();
    // One track, two identifies and the batch, in the order in which they were answered.
    ASSERT_EQ(requests.size(), 4);
    const QJsonObject track = requests.at(0).json();
    EXPECT_EQ(track.value("timestamp").toString(), stamp.timestamp);
    EXPECT_EQ(track.value("messageId").toString(), stamp.messageId);
    EXPECT_EQ(
        requests.at(1).json().value("timestamp").toString(), QStringLiteral("2016-05-04T11:07:42.000Z"));
    EXPECT_NE(requests.at(1).json().value("messageId"), requests.at(2).json().value("messageId"));
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(requests.at(1).json().value("messageId").toString().size(), 36);

    const RecordedRequest batch = requests.at(3);
    EXPECT_EQ(batch.path, QByteArray("/v1/batch"));
    EXPECT_EQ(batch.method, QByteArray("POST"));
    EXPECT_EQ(batch.header("Authorization"), "Basic " + (kWriteKey.toUtf8() + ":").toBase64());
    EXPECT_EQ(batch.header("Content-Type"), QByteArray("application/json"));
    // The batch is sent now; its members keep the time of their calls.
    EXPECT_EQ(batch.json().value("sentAt").toString(), QStringLiteral("2016-05-04T11:07:42.250Z"));
    const QJsonArray members = batch.json().value("batch").toArray();
    ASSERT_EQ(members.size(), 3);
    const QJsonObject identify = members.at(0).toObject();
    // Compared with a lone identify request, a member gains "type", since the shared path no
    // longer tells the kind, and lacks "sentAt", which stands once on the batch around it.
    EXPECT_EQ(QStringList(identify.keys()),
        (QStringList {QStringLiteral("anonymousId"), QStringLiteral("context"),
            QStringLiteral("integrations"), QStringLiteral("messageId"), QStringLiteral("timestamp"),
            QStringLiteral("traits"), QStringLiteral("type"), QStringLiteral("userId")}));
    EXPECT_EQ(identify.value("type").toString(), QStringLiteral("identify"));
    EXPECT_EQ(identify.value("traits").toObject().value("country").toString(), QStringLiteral("NL"));
    // A given identifier is kept as it is, even though all three members here share it; the
    // tracker does not make them distinct.
    EXPECT_EQ(identify.value("messageId").toString(), stamp.messageId);
    const QJsonObject anonymous = members.at(1).toObject();
    EXPECT_EQ(anonymous.value("type").toString(), QStringLiteral("track"));
    EXPECT_TRUE(anonymous.contains("anonymousId"));
    EXPECT_EQ(anonymous.value("properties").toObject().value("ip").toString(), QStringLiteral("203.0.113.7"));
    const QJsonObject elsewhere = members.at(2).toObject();
    // The place held by the stamp replaces the address in the context and in the properties alike,
    // so the two never disagree within this message.
    EXPECT_EQ(elsewhere.value("context").toObject().value("ip").toString(), QStringLiteral("198.51.100.1"));
    EXPECT_EQ(
        elsewhere.value("properties").toObject().value("ip").toString(), QStringLiteral("198.51.100.1"));
    EXPECT_EQ(elsewhere.value("properties").toObject().value("country").toString(), QStringLiteral("DE"));
}

TEST_F(TrackerTest, WithoutAWriteKeyNothingIsSent)
{
    // An empty secret counts as having no key. Each kind of call then reports false to its caller
    // instead of failing later through the handler.
    QSegmentTracker tracker(Secret(), environment());
    EXPECT_FALSE(tracker.hasWriteKey());
    int handlerCalls = 0;
    EXPECT_FALSE(tracker.identifyUser(QStringLiteral("u"), {}, [&](const HttpResponse&) { ++handlerCalls; }));
    EXPECT_FALSE(tracker.trackEvent(
        QStringLiteral("e"), std::nullopt, {}, [&](const HttpResponse&) { ++handlerCalls; }));
    EXPECT_FALSE(tracker.sendBatch({}, [&](const HttpResponse&) { ++handlerCalls; }));
    // The condition is never true, so this spends the full 300 ms running events and gives a stray
    // request or handler call time to show up before the zeros are checked.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(m_service.count(), 0);
    EXPECT_EQ(handlerCalls, 0);
}

TEST_F(TrackerTest, DisabledAnalyticsSendsNothingAndCallsNoHandler)
{
    m_disabled = true;
    QSegmentTracker tracker(Secret(kWriteKey), environment());
    int handlerCalls = 0;
    // Handlers count their calls instead of being waited for, since a dropped call has no answer
    // to wait for.
    tracker.identifyUser(QStringLiteral("u"), {}, [&](const HttpResponse&) { ++handlerCalls; });
    tracker.trackEvent(QStringLiteral("e"), std::nullopt, {}, [&](const HttpResponse&) { ++handlerCalls; });

    // A call after the opt-out is cleared goes out and is answered; the two before never were.
    m_disabled = false;
    // Waiting for this answer also gives anything left over from the two dropped calls a chance to
    // surface, which lends weight to the counts below.
    answerOf(
        [&](auto handler) { tracker.trackEvent(QStringLiteral("after"), QStringLiteral("u"), {}, handler); });
    EXPECT_EQ(handlerCalls, 0);
    ASSERT_EQ(m_service.count(), 1);
    EXPECT_EQ(m_service.requests().at(0).json().value("event").toString(), QStringLiteral("after"));
    // The dropped anonymous call did not create the identifier file, and the call that was sent
    // names a user and so needs none. Opting out must leave no identifier behind.
    EXPECT_FALSE(QFile::exists(locations::anonymousIdPath()));
}

TEST_F(TrackerTest, TheOptOutIsReadFromTheUserDefaults)
{
    auto env = environment();
    env.analyticsDisabled = nullptr; // the Agent's own: the user defaults, read afresh
    QSegmentTracker tracker(Secret(kWriteKey), env);
    // Set after the tracker is built, so a value read once in the constructor would fail the test.
    // The same tracker must then send again as soon as the setting is false.
    UserDefaults().setBool(QLatin1String(kDefaultsDisableAnalyticsKey), true);
    bool called = false;
    tracker.trackEvent(
        QStringLiteral("dropped"), QStringLiteral("u"), {}, [&](const HttpResponse&) { called = true; });
    UserDefaults().setBool(QLatin1String(kDefaultsDisableAnalyticsKey), false);
    answerOf(
        [&](auto handler) { tracker.trackEvent(QStringLiteral("sent"), QStringLiteral("u"), {}, handler); });
    EXPECT_FALSE(called);
    ASSERT_EQ(m_service.count(), 1);
    EXPECT_EQ(m_service.requests().at(0).json().value("event").toString(), QStringLiteral("sent"));
}

TEST_F(TrackerTest, DefaultHandlerLogsErrorStatusesWithoutTheKey)
{
    QSegmentTracker tracker(Secret(kWriteKey), environment());
    LogCapture log;
    m_service.answerAll(401, R"({"error":"bad key"})");
    // No handler is passed, so the tracker's default one takes the answer; the log is the only
    // place where its work can be seen.
    tracker.identifyUser(QStringLiteral("u"), {});
    ASSERT_TRUE(waitFor([&] { return log.contains(QStringLiteral("Error sending tracking request")); }));
    EXPECT_TRUE(log.contains(QStringLiteral("bad key")));

    // Drops the lines of the 401, so that what follows sees only what the second answer logged.
    log.clear();
    m_service.answerAll(200);
    tracker.identifyUser(QStringLiteral("u"), {});
    // The recorder also counts the request answered with 401, so the second one brings the count
    // to 2.
    ASSERT_TRUE(waitFor([&] { return m_service.count() == 2; }));
    // Let the answer reach the handler.
    waitFor([] { return false; }, 300);
    // An answer with status 200 must leave no line at all.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(kWriteKey));
    }
}

TEST_F(TrackerTest, WriteKeyAndBaseUrlFromTheSettings)
{
    // The line break at the end is what an editor would leave. The header check at the end shows
    // that it does not become part of the key.
    writeFile(m_home.file(QStringLiteral("write-key")), kWriteKey.toUtf8() + "\n");
    // The base URL ends in a slash on purpose: the recorded path must still be "/v1/identify",
    // without a doubled slash.
    writeFile(m_home.file(QStringLiteral("config/quorvandel/agent.conf")),
        QStringLiteral("[analytics]\nwrite_key_file=%1\nbase_url=%2/\n")
            .arg(m_home.file(QStringLiteral("write-key")), m_service.baseUrl())
            .toUtf8());
    // Loaded after both files are written, since the key and the URL come from them.
    const Settings settings = Settings::load();
    // Keeps the base URL from the settings, which is under test, and replaces the address, client,
    // clock and opt-out with those of the test.
    auto env = QSegmentTracker::environmentFromSettings(settings);
    env.publicAddress = &m_address;
    env.http = &m_http;
    env.clock = &m_clock;
    env.analyticsDisabled = [] { return false; };
    // The secret is asked for as "write_key" although the file sets "write_key_file"; the lookup
    // follows that entry to the file and returns its content.
    QSegmentTracker tracker(settings.secret(QStringLiteral("analytics.write_key")), env);
    answerOf([&](auto handler) { tracker.identifyUser(QStringLiteral("u"), {}, handler); });
    ASSERT_EQ(m_service.count(), 1);
    EXPECT_EQ(m_service.requests().at(0).path, QByteArray("/v1/identify"));
    EXPECT_EQ(
        m_service.requests().at(0).header("Authorization"), "Basic " + (kWriteKey.toUtf8() + ":").toBase64());
}
