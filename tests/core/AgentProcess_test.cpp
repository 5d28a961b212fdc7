#include "AppLinkClient.h"
#include "core/AgentHarness.h"
#include "platform/UserDefaults.h"
#include "wire/Frame.h"
#include "wire/Message.h"
#include "wire/PropertyList.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimeZone>

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qv::test {
namespace {

QString defaultsPath(const ScratchHome& home)
{
    return home.file(QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist"));
}

QVariantMap readDefaults(const ScratchHome& home)
{
    const auto value = plist::readFile(defaultsPath(home));
    return value ? value->toMap() : QVariantMap();
}

QVariantMap meeting(const QString& id, int hour)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("title"), QStringLiteral("Meeting ") + id},
        {QStringLiteral("startDate"), QDateTime(QDate(2026, 12, 21), QTime(hour, 0), QTimeZone::utc())}};
}

QStringList idsOf(const QVariantList& meetings)
{
    QStringList ids;
    for (const QVariant& entry : meetings) {
        ids << entry.toMap().value(QStringLiteral("id")).toString();
    }
    return ids;
}

// A first start with no user defaults: the twelve start-up steps in their
// order, the listener made at step 11, the build version written, not logged
// in; a connection gets readyForAppUploads and agentCanTerminate: true; SIGTERM
// ends the Agent the orderly way with exit code 0.
TEST(AgentProcess, FirstStartRunsTheStartUpInOrderAndSigtermEndsIt)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();

    QStringList order;
    for (const QString& message : agent.logMessages()) {
        const qsizetype at = message.indexOf(QLatin1String("] step "));
        if (message.startsWith(QLatin1String("AGENT: -[QAgent applicationDidFinishLaunching:]")) && at >= 0) {
            order << message.mid(at + 2);
        } else if (message.startsWith(QLatin1String("AGENT: -[QAgent startXPC] listener <AppLinkServer"))) {
            order << QStringLiteral("listener");
        }
    }
    EXPECT_EQ(order,
        (QStringList {"step 1 write build version", "step 2 create upload list",
            "step 3 restore logged-in flag", "step 4 loadAnalyticsQueue", "step 5 report analytics records",
            "step 6 read network state", "step 7 register networkStateChanged",
            "step 8 start reachability monitor", "step 9 checkForLocalPendingUploads", "step 10 setupUI",
            "step 11 startXPC", "listener", "step 12 sendAnalytics"}));

    EXPECT_EQ(readDefaults(home).value(QLatin1String(kDefaultsVersionKey)), QStringLiteral(QV_BUILD_VERSION));
    EXPECT_FALSE(readDefaults(home).contains(QLatin1String(kDefaultsLoggedInKey)));
    const QString state = agent.stateReport();
    EXPECT_TRUE(state.contains(QLatin1String("linked NO loggedIn NO inMeeting NO"))) << state.toStdString();
    EXPECT_TRUE(state.contains(QLatin1String("uploads 0 events 0"))) << state.toStdString();

    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());
    ASSERT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:")));
    EXPECT_EQ(app.selectors(), (QStringList {"readyForAppUploads", "agentCanTerminate:"}));
    EXPECT_EQ(app.calls().last().arguments.value(QStringLiteral("agentCanTerminate")), QVariant(true));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("AGENT: received SIGTERM; ending")));
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("AGENT: -[QAgent applicationWillTerminate:]")));
}

// The logged-in flag and the analytics queue come back from the last run; an
// events file that is no list gives an empty queue. SIGINT ends the Agent as
// SIGTERM does.
TEST(AgentProcess, RestoresItsStateFromTheLastRun)
{
    struct Case
    {
        const char* name;
        std::optional<bool> loggedIn;
        QByteArray eventsFile;
        QString expected;
    };
    const QVariantList twoEvents {QVariantMap {{QStringLiteral("event"), QStringLiteral("Opened")}},
        QVariantMap {{QStringLiteral("event"), QStringLiteral("Closed")}}};
    const QList<Case> cases {
        {"logged in, two queued events", true, *plist::serialize(twoEvents, plist::Format::Xml),
            QStringLiteral("loggedIn YES")},
        {"logged out", false, {}, QStringLiteral("loggedIn NO")},
        {"an events file that is no list", std::nullopt,
            *plist::serialize(QVariantMap {{QStringLiteral("a"), 1}}, plist::Format::Xml),
            QStringLiteral("events 0")},
        {"an unreadable events file", std::nullopt, QByteArray("not a property list"),
            QStringLiteral("events 0")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScratchHome home;
        if (test.loggedIn) {
            UserDefaults(defaultsPath(home)).setBool(QLatin1String(kDefaultsLoggedInKey), *test.loggedIn);
        }
        if (!test.eventsFile.isEmpty()) {
            writeFile(home.file(QStringLiteral("data/com.quorvandel.Agent/analytics")), test.eventsFile);
        }
        AgentRun agent(home);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        const QString state = agent.stateReport();
        EXPECT_TRUE(state.contains(test.expected)) << state.toStdString();
        if (test.loggedIn == true) {
            EXPECT_TRUE(state.contains(QLatin1String("events 2"))) << state.toStdString();
        }
        agent.signal(SIGINT);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
}

// Pushes sent together take effect in the order they were sent; upcoming
// meetings are kept by start date in memory and in the user defaults.
TEST(AgentProcess, AppliesStatePushesInArrivalOrder)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());

    app.client().setIsLoggedIn(true);
    app.client().updateUpcomingMeetings({meeting(QStringLiteral("ten"), 10),
        meeting(QStringLiteral("nine"), 9), meeting(QStringLiteral("eleven"), 11)});
    app.client().setInMeeting(true);
    app.client().setNextAgendaPoint(QVariantMap {{QStringLiteral("title"), QStringLiteral("Budget")}});
    app.client().setHasAgendaTimes(true, false);
    app.client().setUserStorageUsage(100, 200);
    app.client().setUserStorageUsage(5368709120, 10737418240);
    app.client().setIsLoggedIn(false);
    app.client().setIsLoggedIn(true);
    ASSERT_TRUE(app.sync()) << agent.output().toStdString();

    const QString state = agent.stateReport();
    EXPECT_TRUE(
        state.contains(QLatin1String("linked YES loggedIn YES inMeeting YES hasAgendaTimes YES "
                                     "usesNotifications NO nextAgendaPoint Budget "
                                     "upcomingMeetings [nine, ten, eleven] storage 5368709120/10737418240")))
        << state.toStdString();
    const QVariantMap defaults = readDefaults(home);
    EXPECT_EQ(defaults.value(QLatin1String(kDefaultsLoggedInKey)), QVariant(true));
    const QVariantList stored = defaults.value(QLatin1String(kDefaultsUpcomingMeetingsKey)).toList();
    EXPECT_EQ(idsOf(stored), (QStringList {"nine", "ten", "eleven"}));
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored.first().toMap(), meeting(QStringLiteral("nine"), 9)) << "records are stored whole";

    // The agenda point can be none again; an empty list replaces the stored one.
    app.client().setNextAgendaPoint(std::nullopt);
    app.client().updateUpcomingMeetings({});
    ASSERT_TRUE(app.sync());
    EXPECT_TRUE(agent.stateReport().contains(QLatin1String("nextAgendaPoint (null) upcomingMeetings []")));
    EXPECT_EQ(
        readDefaults(home).value(QLatin1String(kDefaultsUpcomingMeetingsKey)), QVariant(QVariantList {}));
}

// Losing the link clears it and the in-meeting state and nothing else; the
// next connection is accepted. A connection that a newer one replaced does not
// take the newer link down when it closes.
TEST(AgentProcess, LosingTheLinkClearsTheMeetingAndTheNextConnectionIsAccepted)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    {
        MainAppPeer first(AgentRun::socketPath(home));
        first.client().setInMeeting(true);
        first.client().setIsLoggedIn(true);
        first.client().setUserStorageUsage(7, 9);
        ASSERT_TRUE(first.sync());
        EXPECT_TRUE(agent.stateReport().contains(QLatin1String("inMeeting YES")));
        first.close();
    }
    ASSERT_TRUE(agent.waitForLog(
        QStringLiteral("AGENT: -[QAgent stopAndTerminateService] connection (null) app (null)")))
        << agent.output().toStdString();
    const QString state = agent.stateReport();
    EXPECT_TRUE(state.contains(QLatin1String("linked NO loggedIn YES inMeeting NO"))) << state.toStdString();
    EXPECT_TRUE(state.contains(QLatin1String("storage 7/9"))) << state.toStdString();

    MainAppPeer second(AgentRun::socketPath(home));
    ASSERT_TRUE(second.waitForCall(QStringLiteral("agentCanTerminate:")));
    EXPECT_EQ(second.selectors(), (QStringList {"readyForAppUploads", "agentCanTerminate:"}));

    MainAppPeer third(AgentRun::socketPath(home));
    ASSERT_TRUE(third.waitForCall(QStringLiteral("agentCanTerminate:")));
    second.close();
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("replaced connection")));
    ASSERT_TRUE(third.sync()) << "the newest link still carries the relay log";
    EXPECT_TRUE(agent.stateReport().contains(QLatin1String("linked YES")));
}

// terminateWhenPossible with no upload job ends the Agent at once: a push that
// arrived right behind it is not performed.
TEST(AgentProcess, TerminateWhenPossibleWithoutJobsEndsAtOnce)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:")));

    app.client().terminateWhenPossible();
    app.client().setIsLoggedIn(true);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.output().toStdString();
    EXPECT_FALSE(readDefaults(home).contains(QLatin1String(kDefaultsLoggedInKey)));
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("AGENT: -[QAgent applicationWillTerminate:]")));
}

// A command chosen before the main app connected runs on the next accepted
// connection, after disableUpdatesCheck:, and once only.
TEST(AgentProcess, PerformsThePostLaunchCommandOnce)
{
    struct Case
    {
        const char* command;
        bool disableUpdates;
        QString expectedCall;
        QVariantMap expectedArguments;
    };
    const QList<Case> cases {
        // The commands read the list in memory: the stored list, which the
        // menu took up when it showed its next meeting at start-up.
        {"startNextMeeting:", true, QStringLiteral("startMeetingWithID:"),
            {{QStringLiteral("startMeetingWithID"), QStringLiteral("nine")}}},
        {"openNextMeeting:", false, QStringLiteral("openMeetingWithID:"),
            {{QStringLiteral("openMeetingWithID"), QStringLiteral("nine")}}},
        {"createNewMeeting:", false, QStringLiteral("createNewMeeting"), {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.command);
        ScratchHome home;
        // A list the main app pushed in an earlier run.
        UserDefaults(defaultsPath(home))
            .setObject(QLatin1String(kDefaultsUpcomingMeetingsKey),
                QVariantList {meeting(QStringLiteral("nine"), 9), meeting(QStringLiteral("ten"), 10)});
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QUORVANDEL_DEBUG_POST_LAUNCH_ACTION"), QLatin1String(test.command));
        AgentRun agent(home, extra);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        {
            MainAppPeer app(AgentRun::socketPath(home));
            ASSERT_TRUE(app.waitForCall(test.expectedCall)) << agent.output().toStdString();
            EXPECT_EQ(app.selectors(),
                (QStringList {
                    "readyForAppUploads", "agentCanTerminate:", "disableUpdatesCheck:", test.expectedCall}));
            EXPECT_EQ(app.calls()[2].arguments.value(QStringLiteral("disableUpdatesCheck")),
                QVariant(test.disableUpdates));
            EXPECT_EQ(app.calls()[3].arguments, test.expectedArguments);
            app.close();
        }
        EXPECT_TRUE(
            agent.waitForLog(QStringLiteral("executing postLaunchAppAction ") + QLatin1String(test.command)));
        ASSERT_TRUE(agent.waitForLog(QStringLiteral("stopAndTerminateService] connection (null)")));
        MainAppPeer again(AgentRun::socketPath(home));
        ASSERT_TRUE(again.sync());
        EXPECT_EQ(again.selectors().mid(0, 2), (QStringList {"readyForAppUploads", "agentCanTerminate:"}));
        EXPECT_FALSE(again.selectors().contains(QStringLiteral("disableUpdatesCheck:")));
        EXPECT_FALSE(again.selectors().contains(test.expectedCall));
    }
}

// A second Agent for the same socket says so and exits without touching the
// first one's socket; the first one keeps serving.
TEST(AgentProcess, SecondAgentLeavesTheFirstAlone)
{
    ScratchHome home;
    AgentRun first(home);
    ASSERT_TRUE(first.waitUntilServing()) << first.output().toStdString();
    const QByteArray socket = QFile::encodeName(AgentRun::socketPath(home));
    struct stat before
    { };
    ASSERT_EQ(::stat(socket.constData(), &before), 0);
    const QVariantMap defaultsBefore = readDefaults(home);

    AgentRun second(home);
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(second.output().contains(QLatin1String("another Agent is already running")))
        << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QLatin1String("step 1 "))) << "the second Agent started nothing";

    struct stat after
    { };
    ASSERT_EQ(::stat(socket.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readDefaults(home), defaultsBefore);
    MainAppPeer app(AgentRun::socketPath(home));
    EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:")));
}

// No display: the Agent says why, on standard error and in its log, and
// ends with exit status 4 instead of Qt's abort; the main app's side then
// says the Agent could not start. A second Agent still leaves the first
// alone (exit status 0) before it looks for a display.
TEST(AgentProcess, WithoutADisplayItEndsWithItsOwnExitStatus)
{
    const auto withoutDisplay = [](const QString& display) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
        return environment;
    };
    const struct
    {
        const char* display;
        const char* reason;
    } cases[] = {
        {"", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {":93", "cannot connect to the X display :93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        ScratchHome home;
        AgentRun agent(home, withoutDisplay(QString::fromLatin1(c.display)));
        EXPECT_EQ(agent.waitForExit(), 4) << agent.output().toStdString();
        const QString output = agent.output();
        EXPECT_TRUE(output.contains(QLatin1String("quorvandel-agent: no display: "))) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(c.reason))) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("AGENT: no display: "))) << output.toStdString();
        EXPECT_FALSE(output.contains(QLatin1String("step 1 "))) << output.toStdString();

        AppLinkClient client;
        EXPECT_FALSE(client.connectToAgent(AgentRun::socketPath(home), 2000));
        EXPECT_TRUE(client.errorString().startsWith(
            QStringLiteral("the Agent could not start (see its log): no display: ")))
            << client.errorString().toStdString();
    }

    ScratchHome home;
    AgentRun first(home);
    ASSERT_TRUE(first.waitUntilServing()) << first.output().toStdString();
    AgentRun second(home, withoutDisplay(QString()));
    EXPECT_EQ(second.waitForExit(), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QLatin1String("another Agent is already running")))
        << second.output().toStdString();
}

// The troubleshooting page's line that signals an Agent started by hand
// picks out the Agent, not an agentctl beside it (the kernel gives both the
// name "quorvandel-agen"), in a shell without $USER. Its kill is a shell
// function here that prints the process IDs it was given.
TEST(AgentProcess, TroubleshootingKillLineFindsTheAgentAndNotAgentctl)
{
    QFile page(QStringLiteral(QV_TESTS_DIR "/../docs/troubleshooting.md"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    QString recipe;
    for (const QString& line : QString::fromUtf8(page.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("kill -USR1 ")) && line.contains(QLatin1String("pgrep"))) {
            recipe = line;
        }
    }
    ASSERT_FALSE(recipe.isEmpty()) << "troubleshooting.md has no line 'kill -USR1 ... pgrep ...'";

    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    QProcess agentctl;
    agentctl.setProcessEnvironment(home.environment());
    agentctl.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("watch")});
    ASSERT_TRUE(agentctl.waitForStarted(10000));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("USER"));
    environment.remove(QStringLiteral("LOGNAME"));
    QProcess shell;
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("bash"),
        {QStringLiteral("-c"), QStringLiteral("kill() { shift; printf '%s\\n' \"$@\"; }\n") + recipe});
    ASSERT_TRUE(shell.waitForFinished(10000));
    const QStringList signalled
        = QString::fromUtf8(shell.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString stderrText = QString::fromUtf8(shell.readAllStandardError());
    EXPECT_TRUE(signalled.contains(QString::number(agent.pid())))
        << recipe.toStdString() << " gave '" << signalled.join(QLatin1Char(' ')).toStdString() << "' "
        << stderrText.toStdString();
    ASSERT_EQ(agentctl.state(), QProcess::Running) << "agentctl watch ended early";
    EXPECT_FALSE(signalled.contains(QString::number(agentctl.processId())));
    agentctl.kill();
    agentctl.waitForFinished(5000);
}

// A text as a binary property list holds it: ASCII as it is, else UTF-16
// in big-endian order.
QByteArray plistTextBytes(const QString& text)
{
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        return text.toLatin1();
    }
    QByteArray bytes;
    for (const QChar c : text) {
        bytes += char(c.unicode() >> 8);
        bytes += char(c.unicode() & 0xFF);
    }
    return bytes;
}

// The frame of a call with the `marker` in its argument `text` turned into a
// NUL, as an older client that refused to make it would not.
QByteArray frameWithNul(
    const QString& selector, const QVariantMap& arguments, const QString& text, QChar marker)
{
    const QVariantMap call = wire::encodeCall(wire::Call {selector, arguments, std::nullopt});
    QByteArray body = *plist::serialize(call, plist::Format::Binary);
    const QByteArray whole = plistTextBytes(text);
    const qsizetype at = body.indexOf(whole);
    EXPECT_GE(at, 0) << text.toStdString();
    const qsizetype unit = whole.size() / text.size();
    body.replace(at + text.indexOf(marker) * unit, unit, QByteArray(unit, '\0'));
    QByteArray frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = char((body.size() >> (24 - 8 * i)) & 0xFF);
    }
    return frame + body;
}

// A NUL in a meeting's title, an agenda point or an event's name is text like
// any other: taken as it is, kept, and the link stays up.
TEST(AgentProcess, ANulInAnyTextIsTakenAndTheLinkStaysUp)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    QLocalSocket socket;
    socket.connectToServer(AgentRun::socketPath(home));
    ASSERT_TRUE(socket.waitForConnected(5000));

    const QChar nul(u'\0');
    const QVariantMap meeting {{QStringLiteral("id"), QStringLiteral("m1")},
        {QStringLiteral("title"), QStringLiteral("Caf\u00e9 \u2400 planning")},
        {QStringLiteral("startDate"), QDateTime(QDate(2030, 1, 7), QTime(9, 0), QTimeZone::utc())}};
    socket.write(frameWithNul(QStringLiteral("updateUpcomingMeetings:"),
        {{QStringLiteral("updateUpcomingMeetings"), QVariantList {meeting}}},
        QStringLiteral("Caf\u00e9 \u2400 planning"), QChar(u'\u2400')));
    socket.write(frameWithNul(QStringLiteral("setNextAgendaPoint:"),
        {{QStringLiteral("setNextAgendaPoint"),
            QVariantMap {{QStringLiteral("title"), QStringLiteral("Budget~")}}}},
        QStringLiteral("Budget~"), QLatin1Char('~')));
    socket.write(frameWithNul(QStringLiteral("trackEvent:user:properties:"),
        {{QStringLiteral("trackEvent"), QStringLiteral("Opened|Menu")},
            {QStringLiteral("user"), QStringLiteral("u1")}, {QStringLiteral("properties"), QVariantMap()}},
        QStringLiteral("Opened|Menu"), QLatin1Char('|')));
    socket.write(
        *wire::encodeFrame(wire::encodeCall(wire::Call {QStringLiteral("handshake"), {}, std::nullopt})));

    // The handshake's answer comes back on the same link.
    wire::FrameReader reader;
    bool answered = false;
    waitFor([&] {
        reader.feed(socket.readAll());
        QVariantMap frame;
        while (reader.next(&frame) == wire::FrameReader::Status::Frame) {
            answered = answered || wire::toDisplayText(frame).contains(QLatin1String("-[QAgent handshake]"));
        }
        return answered || socket.state() != QLocalSocket::ConnectedState;
    });
    EXPECT_TRUE(answered) << agent.output().toStdString();
    EXPECT_EQ(socket.state(), QLocalSocket::ConnectedState);

    const QString state = agent.stateReport();
    EXPECT_TRUE(state.contains(QLatin1String("nextAgendaPoint Budget\\u0000 "))) << state.toStdString();
    EXPECT_TRUE(state.contains(QLatin1String("upcomingMeetings [m1]"))) << state.toStdString();
    EXPECT_TRUE(state.contains(QLatin1String("events 1"))) << state.toStdString();
    const auto defaults
        = plist::readFile(home.file(QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist")));
    ASSERT_TRUE(defaults);
    const QVariantList stored = defaults->toMap().value(QLatin1String(kDefaultsUpcomingMeetingsKey)).toList();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().toMap().value(QStringLiteral("title")),
        QStringLiteral("Caf\u00e9 ") + nul + QStringLiteral(" planning"));
    EXPECT_FALSE(agent.output().contains(QLatin1String("property-list form")))
        << agent.output().toStdString();
    EXPECT_FALSE(agent.output().contains(QLatin1String("could not"))) << agent.output().toStdString();
}

// A second SIGTERM while the Agent ends (here while it hands a peer that does
// not read its last bytes) is logged and ignored: the end goes on to exit 0.
TEST(AgentProcess, ASecondSigtermDuringTheEndIsIgnored)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    QLocalSocket socket;
    socket.connectToServer(AgentRun::socketPath(home));
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.setReadBufferSize(1);
    const QByteArray handshake
        = *wire::encodeFrame(wire::encodeCall(wire::Call {QStringLiteral("handshake"), {}, std::nullopt}));
    for (int i = 0; i < 20000; ++i) {
        socket.write(handshake);
    }
    ASSERT_TRUE(socket.waitForBytesWritten(10000));
    // Once it reports its state it has read at least the first of them.
    ASSERT_FALSE(agent.stateReport().isEmpty());

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("AGENT: -[QAgent applicationWillTerminate:]")));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.output().toStdString();
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("AGENT: received SIGTERM while ending; ignored")))
        << agent.output().toStdString();
}

} // namespace
} // namespace qv::test
