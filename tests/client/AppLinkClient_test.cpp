#include "AppLinkClient.h"
#include "applink/AppLinkFixture.h"
#include "applink/ProtocolCases.h"
#include "wire/Bookmark.h"

#include <QDateTime>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Writes each call of the Agent as one line, and answers the meetings request.
class RecordingHandler final : public AppLinkHandler
{
public:
    QStringList calls;
    // The answer to agentUpcomingMeetings. A test fills it before the request arrives; otherwise
    // the answer is an empty list.
    QVariantList meetings;

    // Each line must begin with the operation's selector, colons included, and put a space before
    // any value: the protocol table test cuts the line at its first space and compares the rest
    // with the table.
    void actionItem() override { calls.append(QStringLiteral("actionItem")); }
    void screenNote() override { calls.append(QStringLiteral("screenNote")); }
    void notes() override { calls.append(QStringLiteral("notes")); }
    void startNextAgendaPoint() override { calls.append(QStringLiteral("startNextAgendaPoint")); }
    void stopMeeting() override { calls.append(QStringLiteral("stopMeeting")); }
    void readyForAppUploads() override { calls.append(QStringLiteral("readyForAppUploads")); }
    void openMeetingWithID(const QString& id) override
    {
        calls.append(QStringLiteral("openMeetingWithID: ") + id);
    }
    void startMeetingWithID(const QString& id) override
    {
        calls.append(QStringLiteral("startMeetingWithID: ") + id);
    }
    void createNewMeeting() override { calls.append(QStringLiteral("createNewMeeting")); }
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override
    {
        calls.append(QStringLiteral("agentUpcomingMeetings:"));
        // Answers at once, inside the call, with the list as it stands then.
        reply(meetings);
    }
    void uploadSucceeded(const QVariantMap& r) override
    {
        calls.append(QStringLiteral("uploadSucceeded: ") + describeValue(r));
    }
    void uploadFailed(const QVariantMap& r) override
    {
        calls.append(QStringLiteral("uploadFailed: ") + describeValue(r));
    }
    void uploadCancelled(const QVariantMap& r) override
    {
        calls.append(QStringLiteral("uploadCancelled: ") + describeValue(r));
    }
    void disableUpdatesCheck(bool d) override
    {
        calls.append(QStringLiteral("disableUpdatesCheck: %1").arg(d));
    }
    void agentCanTerminate(bool c) override { calls.append(QStringLiteral("agentCanTerminate: %1").arg(c)); }
    void quit() override { calls.append(QStringLiteral("quit")); }
    void agentLog(const QString& m, bool d, bool e) override
    {
        calls.append(QStringLiteral("agentLog:debug:error: %1 %2 %3").arg(m).arg(d).arg(e));
    }
    void agentStatus(const QVariantMap& s) override
    {
        calls.append(QStringLiteral("agentStatus: ") + describeValue(s));
    }
};

class AppLinkClientTest : public AppLinkFixture
{
protected:
    // Brings the link up to the point where both directions can be used. A failed ASSERT leaves
    // just this function, and the test that called it goes on.
    void connectClient()
    {
        // Set before connecting, because the Agent sends readyForAppUploads as the link comes up
        // and a handler set later could miss it.
        client.setHandler(&handler);
        ASSERT_TRUE(client.connectToAgent(socketPath())) << client.errorString().toStdString();
        // A connected socket does not yet mean a link: the Agent may still refuse it, and that
        // shows here.
        ASSERT_TRUE(client.waitForAccepted()) << client.errorString().toStdString();
        ASSERT_TRUE(delegate.app);
    }

    // Declared before the client, so it is destroyed after it and the client's pointer to it stays
    // valid for the client's whole life.
    RecordingHandler handler;
    AppLinkClient client;
};

TEST_F(AppLinkClientTest, EveryAgentOperationArrivesWithItsTypes)
{
    connectClient();
    const QVariantMap record {{QStringLiteral("id"), QStringLiteral("m1")}};
    // True tells that the call went out, not that it was answered; the arrival is checked in the
    // list below.
    EXPECT_TRUE(client.handshake());
    EXPECT_TRUE(client.setInMeeting(true));
    EXPECT_TRUE(client.updateUpcomingMeetings({record}));
    // The missing agenda point must arrive as null, which is not the same as an empty record.
    EXPECT_TRUE(client.setNextAgendaPoint(std::nullopt));
    EXPECT_TRUE(client.setHasAgendaTimes(true, false));
    EXPECT_TRUE(client.uploadContent({record}, QStringLiteral("u"), QStringLiteral("m")));
    EXPECT_TRUE(client.cancelUploadForMeetingID(QStringLiteral("m")));
    EXPECT_TRUE(client.setIsLoggedIn(false));
    // 3 shifted by 33 is 25769803776, which does not fit in 32 bits, and -1 shows that the sign is
    // kept as well.
    EXPECT_TRUE(client.setUserStorageUsage(qint64(3) << 33, -1));
    EXPECT_TRUE(client.identifyUser(QStringLiteral("u"), record));
    EXPECT_TRUE(client.trackEvent(QStringLiteral("e"), QStringLiteral("u"), {}));
    // The two trackEvent calls swap what is left out: first empty properties, printed as {}, then
    // no user, printed as (null).
    EXPECT_TRUE(client.trackEvent(QStringLiteral("e"), std::nullopt, record));
    EXPECT_TRUE(client.agentLog(QStringLiteral("hi"), false, true));
    EXPECT_TRUE(client.terminateWhenPossible());
    // One for each call above, trackEvent counted twice.
    ASSERT_TRUE(waitForCalls(14));
    EXPECT_EQ(delegate.agent.calls,
        (QStringList {
            QStringLiteral("handshake"),
            QStringLiteral("setInMeeting: true"),
            QStringLiteral("updateUpcomingMeetings: ({id = m1})"),
            QStringLiteral("setNextAgendaPoint: (null)"),
            QStringLiteral("setHasAgendaTimes:usesNotifications: true false"),
            QStringLiteral("uploadContent:forUserID:meetingID: ({id = m1}) u m"),
            QStringLiteral("cancelUploadForMeetingID: m"),
            QStringLiteral("setIsLoggedIn: false"),
            QStringLiteral("setUserStorageUsage:limit: 25769803776 -1"),
            QStringLiteral("identifyUser:withTraits: u {id = m1}"),
            QStringLiteral("trackEvent:user:properties: e u {}"),
            QStringLiteral("trackEvent:user:properties: e (null) {id = m1}"),
            QStringLiteral("agentLog:debug:error: hi false true"),
            QStringLiteral("terminateWhenPossible"),
        }));
}

TEST_F(AppLinkClientTest, TheHandlerGetsEveryCallOfTheAgentAndAnswersMeetings)
{
    connectClient();
    // Given in UTC, so the comparison of the answer at the end does not depend on the machine's
    // time zone.
    const QDateTime nine(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc());
    handler.meetings
        = {QVariantMap {{QStringLiteral("id"), QStringLiteral("m1")}, {QStringLiteral("startDate"), nine}}};
    const QVariantMap report {{QStringLiteral("QAgentUploadUUIDKey"), QStringLiteral("m1")}};
    AppProtocol& app = *delegate.app;
    QList<QVariantList> answers;
    app.actionItem();
    app.screenNote();
    app.notes();
    app.startNextAgendaPoint();
    app.stopMeeting();
    app.openMeetingWithID(QStringLiteral("a"));
    app.startMeetingWithID(QStringLiteral("b"));
    app.createNewMeeting();
    app.agentUpcomingMeetings([&](const QVariantList& meetings) { answers.append(meetings); });
    app.uploadSucceeded(report);
    app.uploadFailed(report);
    app.uploadCancelled(report);
    app.disableUpdatesCheck(true);
    app.agentCanTerminate(false);
    app.quit();
    app.agentLog(QStringLiteral("x"), true, false);
    // 17 is the readyForAppUploads that came with the link plus the 16 calls above. The answer
    // makes a way back of its own and is waited for too.
    ASSERT_TRUE(waitFor([&] { return handler.calls.size() == 17 && answers.size() == 1; }));
    EXPECT_EQ(handler.calls,
        (QStringList {
            QStringLiteral("readyForAppUploads"),
            QStringLiteral("actionItem"),
            QStringLiteral("screenNote"),
            QStringLiteral("notes"),
            QStringLiteral("startNextAgendaPoint"),
            QStringLiteral("stopMeeting"),
            QStringLiteral("openMeetingWithID: a"),
            QStringLiteral("startMeetingWithID: b"),
            QStringLiteral("createNewMeeting"),
            QStringLiteral("agentUpcomingMeetings:"),
            QStringLiteral("uploadSucceeded: {QAgentUploadUUIDKey = m1}"),
            QStringLiteral("uploadFailed: {QAgentUploadUUIDKey = m1}"),
            QStringLiteral("uploadCancelled: {QAgentUploadUUIDKey = m1}"),
            QStringLiteral("disableUpdatesCheck: 1"),
            QStringLiteral("agentCanTerminate: 0"),
            QStringLiteral("quit"),
            QStringLiteral("agentLog:debug:error: x 1 0"),
        }));
    // The list made the round trip with its types: startDate must still be a date, not its text.
    EXPECT_EQ(answers.value(0), handler.meetings);
}

// Every row of the protocol table, called through its sender in each
// direction, reaches its receiver's member; the one that awaits an answer gets it.
TEST_F(AppLinkClientTest, EveryRowOfTheProtocolTableReachesItsReceiver)
{
    connectClient();
    // Drops the readyForAppUploads from connecting, which would shift the recorded lines by one
    // against the table.
    handler.calls.clear();
    // The table's own sample for a list of records, so it is known to pass the checks on an
    // answer.
    handler.meetings = soundValue(wire::ValueType::Records).toList();
    QStringList signalled;
    QObject::connect(&client, &AppLinkClient::callReceived,
        [&](const QString& selector, const QVariantMap&) { signalled.append(selector); });
    // Errors go into the same list as the selectors, so a dropped call makes the comparison below
    // fail and shows its reason.
    QObject::connect(&client, &AppLinkClient::protocolError, [&](const QString& e) { signalled.append(e); });
    QVariantList answers;
    const auto onAnswer = [&](const QVariant& value) { answers.append(value); };
    AppProtocol& app = *delegate.app;
// The row's name serves both as the operation in wire::toAgent and as the client's member, so a
// row the client has no member for does not compile.
#define QV_SEND_TO_AGENT(name, ...)                                                                          \
    EXPECT_TRUE(                                                                                             \
        callWithSamples<wire::toAgent::name>([&](auto&&... v) { return client.name(v...); }, onAnswer))      \
        << #name;
// The Agent's side is called without looking at a result; whether the call went through shows on
// the handler's side.
#define QV_SEND_TO_APP(name, ...)                                                                            \
    callWithSamples<wire::toApp::name>([&](auto&&... v) { app.name(v...); }, onAnswer);
    // Expands to one call for each row, picking the macro by the row's direction, so a new row is
    // tested without a change here.
    QV_APP_LINK_OPERATIONS(QV_SEND_TO_AGENT, QV_SEND_TO_APP)
#undef QV_SEND_TO_AGENT
#undef QV_SEND_TO_APP

    const QStringList toAgent = selectorsOf(wire::Direction::ToAgent);
    const QStringList toApp = selectorsOf(wire::Direction::ToApp);
    // Counted from the table, so it follows the rows that declare an answer.
    const auto awaitingAnswers = std::count_if(std::begin(wire::kOperations), std::end(wire::kOperations),
        [](const wire::OperationInfo& op) { return op.answer.has_value(); });
    // At least, not exactly: a call too many then fails in a comparison that prints the lists,
    // instead of as a bare timeout.
    ASSERT_TRUE(waitFor([&] {
        return delegate.agent.calls.size() >= toAgent.size() && handler.calls.size() >= toApp.size()
            && answers.size() >= awaitingAnswers;
    }));
    const auto selectors = [](const QStringList& lines) {
        QStringList result;
        for (const QString& line : lines) {
            // The text before the first space: "openMeetingWithID: a" gives "openMeetingWithID:",
            // and a line without a space stays whole.
            result.append(line.section(QLatin1Char(' '), 0, 0));
        }
        return result;
    };
    EXPECT_EQ(selectors(delegate.agent.calls), toAgent);
    EXPECT_EQ(selectors(handler.calls), toApp);
    EXPECT_EQ(signalled, toApp);
    // Expects each awaited answer to be the handler's meetings. A row with an answer of another
    // kind would need its own expectation.
    EXPECT_EQ(answers, QVariantList(awaitingAnswers, QVariant(handler.meetings)));
}

// The client takes a call of the Agent only with every argument its row
// gives, each of its type; any other is reported and dropped, never signalled.
TEST_F(AppLinkClientTest, CallsOfTheAgentWithUnsoundArgumentsAreDropped)
{
    connectClient();
    handler.calls.clear();
    QStringList signalled;
    QObject::connect(&client, &AppLinkClient::callReceived,
        [&](const QString& selector, const QVariantMap&) { signalled.append(selector); });
    QObject::connect(&client, &AppLinkClient::protocolError, [&](const QString& e) { signalled.append(e); });
    // Kept in the order sent, since the results are matched to the cases by index.
    QList<std::pair<QString, ArgumentCase>> sent;
    for (const wire::OperationInfo& op : wire::kOperations) {
        // The client is the receiver here, so just the rows that lead to it apply.
        if (op.direction != wire::Direction::ToApp) {
            continue;
        }
        for (const ArgumentCase& c : argumentCases(op)) {
            QString error;
            // Goes through the bare connection, because the typed members of AppProtocol leave no
            // way to send a missing or wrong argument.
            ASSERT_TRUE(
                delegate.connection->sendCall({wire::latin1(op.selector), c.arguments, std::nullopt}, &error))
                << error.toStdString();
            sent.append({wire::latin1(op.selector), c});
        }
    }
    ASSERT_TRUE(waitFor([&] { return signalled.size() >= sent.size(); }));
    // Each case must leave one entry, a selector or an error. Equal sizes are what makes reading
    // signalled[i] for sent[i] valid in the loop below.
    ASSERT_EQ(signalled.size(), sent.size());
    qsizetype taken = 0;
    for (qsizetype i = 0; i < sent.size(); ++i) {
        const auto& [selector, c] = sent[i];
        if (c.sound) {
            ++taken;
            EXPECT_EQ(signalled[i], selector) << c.name;
        } else {
            // The error must name the call and go on to the argument at fault, so a drop for
            // another reason does not pass.
            EXPECT_TRUE(signalled[i].startsWith(QStringLiteral("dropped %1: argument \"").arg(selector)))
                << c.name << ": " << signalled[i].toStdString();
        }
    }
    // The handler must have been called for the sound cases and for no others.
    EXPECT_EQ(handler.calls.size(), taken);
}

TEST_F(AppLinkClientTest, SaysWhenNoAgentListensOrTheAgentRefuses)
{
    // A client of its own, without a handler, so that the fixture's client stays unused for the
    // refusal below.
    AppLinkClient nowhere;
    const QString missing = socketDir.filePath(QStringLiteral("missing.socket"));
    EXPECT_FALSE(nowhere.connectToAgent(missing));
    EXPECT_EQ(nowhere.errorString(), QStringLiteral("no Agent is listening on ") + missing);
    // With no connection there is nothing to send on, so the call reports false.
    EXPECT_FALSE(nowhere.handshake());

    // Set before connecting, as the Agent decides when the connection is offered. The connect
    // itself still succeeds; the refusal comes after it.
    delegate.accept = false;
    ASSERT_TRUE(client.connectToAgent(socketPath()));
    EXPECT_FALSE(client.waitForAccepted());
    EXPECT_TRUE(client.errorString().contains(QStringLiteral("refused")))
        << client.errorString().toStdString();
}

TEST(AppLinkClientBookmarks, MakesPlainBookmarksTheAgentResolves)
{
    ScratchHome home;
    const QString file = writeFile(home.file(QStringLiteral("notes.txt")), "hello");
    const QByteArray bookmark = AppLinkClient::makeBookmark(file);
    // Before the double colon the name means the namespace, although a local variable of the same
    // name hides it elsewhere in this test.
    EXPECT_EQ(bookmark::resolve(bookmark), file);
    EXPECT_EQ(bookmark::scope(bookmark), bookmark::Scope::Plain);
}

TEST(AppLinkClientDefaults, DefaultSocketFollowsTheEnvironment)
{
    ScratchHome home;
    // With nothing configured, the path lies in the runtime folder of the scratch home, so the
    // result does not depend on the user who runs the test.
    EXPECT_EQ(AppLinkClient::defaultSocketPath(),
        home.file(QStringLiteral("runtime/quorvandel/com.quorvandel.Agent.socket")));
    // Made after the first check, since it holds until the end of the scope. The second answer
    // differs from the first, so the path must be worked out anew at each call.
    ScopedEnv configured("QUORVANDEL_APPLINK_SOCKET", QStringLiteral("/run/elsewhere.socket"));
    EXPECT_EQ(AppLinkClient::defaultSocketPath(), QStringLiteral("/run/elsewhere.socket"));
}

TEST(AppLinkClientDefaults, DefaultSocketIsTheOneTheAgentsSettingsName)
{
    ScratchHome home;
    writeFile(
        home.file(QStringLiteral("config/quorvandel/agent.conf")), "[applink]\nsocket = /run/conf.socket\n");
    // The variable is not set yet at this point, so the path can come just from the file written
    // above.
    EXPECT_EQ(AppLinkClient::defaultSocketPath(), QStringLiteral("/run/conf.socket"));
    // Its variable wins over the file, as it does for the Agent.
    ScopedEnv configured("QUORVANDEL_APPLINK_SOCKET", QStringLiteral("/run/variable.socket"));
    EXPECT_EQ(AppLinkClient::defaultSocketPath(), QStringLiteral("/run/variable.socket"));
}

} // namespace
} // namespace qv::test
