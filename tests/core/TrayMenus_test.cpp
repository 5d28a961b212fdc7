// The real Agent's tray item as a desktop panel sees it: quorvandel-agent on
// an X server (Xvfb) and a session bus with a StatusNotifierWatcher and the
// portal's appearance setting; a main app pushes its state over the app link
// with the client library, and the panel opens the item's menus over
// com.canonical.dbusmenu and reads its icon. The test runs itself again under
// xvfb-run and dbus-run-session.
#include "AppLinkClient.h"
#include "core/AgentHarness.h"
#include "core/TrayMainApp.h"
#include "support/TestSupport.h"
#include "support/TrayHost.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

const QStringList kStatusImages {"statusItem_darkMode", "statusItem_inMeeting", "statusItem_notInMeeting"};

// The status image the panel draws once it settles on the expected one, else the last one seen.
QString waitForStatusImage(TrayHost& host, const QString& item, const QString& expected)
{
    QString seen;
    waitFor([&] { return (seen = closestMenuImage(host.icon(item), kStatusImages)) == expected; }, 10000);
    return seen;
}

TEST(TrayMenusTest, TheAgentsTrayItemFollowsTheMainApp)
{
    const QString unavailable = desktopSessionUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const DesktopSessionRun run = runInDesktopSession("TrayMenusChild.*");
    ASSERT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 4 tests")) << run.output.toStdString();
}

TEST(TrayMenusTest, WithoutATrayTheAgentSaysSoOnce)
{
    const QString unavailable = desktopSessionUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const DesktopSessionRun run = runInDesktopSession("NoTrayChild.*");
    ASSERT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
}

// No StatusNotifierWatcher and no XEmbed tray (GNOME without the
// AppIndicator extension): one notification and one log line tell the user,
// and the Agent serves the main app all the same.
TEST(NoTrayChild, OneNotificationAndTheLinkStillWorks)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside TrayMenusTest";
    }
    const auto notifications = startNotificationsStandIn();
    ASSERT_TRUE(notifications->isRegistered());
    auto* server = qobject_cast<NotificationsStandIn*>(notifications->object());
    ScratchHome home;
    QProcessEnvironment environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();

    ASSERT_TRUE(waitFor([&] { return !server->notices().isEmpty(); }, 30000)) << "no notification came\n"
                                                                              << agent.output().toStdString();
    EXPECT_EQ(server->notices().first().summary, "No tray for Quorvandel");
    EXPECT_TRUE(server->notices().first().body.contains("AppIndicator"))
        << server->notices().first().body.toStdString();
    // The line is written before the notice goes, but may reach this end after it.
    agent.waitForLog(QStringLiteral("AGENT: no tray is available: "));
    EXPECT_EQ(agent.logMessages().filter("AGENT: no tray is available: ").size(), 1)
        << agent.output().toStdString();

    TrayMainApp app;
    AppLinkClient client;
    client.setHandler(&app);
    ASSERT_TRUE(client.connectToAgent(AgentRun::socketPath(home))) << client.errorString().toStdString();
    ASSERT_TRUE(client.waitForAccepted(10000)) << agent.output().toStdString();
    ASSERT_TRUE(client.setIsLoggedIn(true));
    EXPECT_TRUE(app.sync(client)) << agent.output().toStdString();
    EXPECT_EQ(server->notices().size(), 1);
}

// The Agent on the session's X server and bus, its tray item registered with
// a watcher, and a main app connected to it.
class TrayMenusChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!insideDesktopSession()) {
            GTEST_SKIP() << "runs inside TrayMenusTest";
        }
        watcher = startWatcherStandIn();
        ASSERT_TRUE(watcher->isRegistered());
        portal = startPortalStandIn(0);
        ASSERT_TRUE(portal->isRegistered());
        QProcessEnvironment environment;
        environment.insert("QT_QPA_PLATFORM", "xcb");
        agent = std::make_unique<AgentRun>(home, environment);
        ASSERT_TRUE(agent->waitUntilServing()) << agent->output().toStdString();
        host = std::make_unique<TrayHost>();
        item = host->waitForItem();
        ASSERT_FALSE(item.isEmpty()) << "the Agent's tray item never registered\n"
                                     << agent->output().toStdString();
        client.setHandler(&app);
        ASSERT_TRUE(client.connectToAgent(AgentRun::socketPath(home))) << client.errorString().toStdString();
        ASSERT_TRUE(client.waitForAccepted(10000)) << agent->output().toStdString();
    }

    std::unique_ptr<BusStandIn> watcher;
    std::unique_ptr<BusStandIn> portal;
    ScratchHome home;
    std::unique_ptr<AgentRun> agent;
    std::unique_ptr<TrayHost> host;
    QString item;
    TrayMainApp app;
    AppLinkClient client;
};

TEST_F(TrayMenusChild, LoggedOutInAMeetingAndNotInAMeeting)
{
    const std::vector<Shown> storageHelpQuit {
        {"12% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}};

    // Logged out: the storage figures the main app sent, whatever the meeting state.
    ASSERT_TRUE(client.setUserStorageUsage(650'000'000, 5LL << 30));
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(client.setInMeeting(false));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    EXPECT_EQ(shown(host->openMenu(item).children), storageHelpQuit);
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_notInMeeting"), "statusItem_notInMeeting");

    // In a meeting without agenda times: the agenda items are hidden.
    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    EXPECT_EQ(shown(host->openMenu(item).children),
        (std::vector<Shown> {{"Meeting Tools:", false, true}, {"Action Item", true, true},
            {"Screen Comment", true, true}, {"Notepad", true, true}, {"---", true, true},
            {"Next Agenda Point:", true, false}, {"No More Agenda Points", true, false},
            {"Notifications", true, false}, {"---", true, true}, {"End Meeting", true, true}}));
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_inMeeting"), "statusItem_inMeeting");

    // With agenda times and notifications: the next point's title, the check mark.
    ASSERT_TRUE(client.setHasAgendaTimes(true, true));
    ASSERT_TRUE(client.setNextAgendaPoint(QVariantMap {{"title", "Budget"}}));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    MenuNode root = host->openMenu(item);
    ASSERT_EQ(root.children.size(), 10);
    EXPECT_EQ(shown(root.children.mid(5, 3)),
        (std::vector<Shown> {
            {"Next Agenda Point:", false, true}, {"Budget", true, true}, {"Notifications", true, true}}));
    EXPECT_EQ(root.children.at(7).properties.value("toggle-state").toInt(), 1);
    // Without notifications only their item goes.
    ASSERT_TRUE(client.setHasAgendaTimes(true, false));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    EXPECT_EQ(shown(host->openMenu(item).children.mid(5, 3)),
        (std::vector<Shown> {
            {"Next Agenda Point:", false, true}, {"Budget", true, true}, {"Notifications", true, false}}));

    // Not in a meeting: the next of the pushed meetings, then, once the main
    // app answers the menu's request, the earliest of its answer.
    ASSERT_TRUE(client.setInMeeting(false));
    ASSERT_TRUE(client.updateUpcomingMeetings(
        {meetingFromNow("m3", "Review", 3 * 3600), meetingFromNow("m2", "Standup", 2 * 3600 + 300)}));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    app.meetings = {meetingFromNow("m4", "Planning", 4 * 3600), meetingFromNow("m1", "Retro", 3600)};
    root = host->openMenu(item);
    ASSERT_EQ(root.children.size(), 7);
    EXPECT_TRUE(root.children.at(0).label().startsWith("Standup \u00b7 "))
        << root.children.at(0).label().toStdString();
    EXPECT_EQ(shown(root.children.mid(1)),
        (std::vector<Shown> {{"Open", true, true}, {"Start", true, true}, {"---", true, true},
            {"Create New Meeting", true, true}, {"---", true, true}, {"No Active Uploads", true, true}}));
    EXPECT_EQ(shown(root.children.at(6).children), storageHelpQuit);
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_notInMeeting"), "statusItem_notInMeeting");

    ASSERT_TRUE(waitFor([&] { return !app.pendingReplies.empty(); }, 10000))
        << "the menu never asked for meetings";
    app.answerMeetingRequests();
    QString next;
    EXPECT_TRUE(waitFor(
        [&] {
            next = host->menu(item).children.value(0).label();
            return next.startsWith("Retro \u00b7 ");
        },
        10000))
        << next.toStdString();

    // Logged out again.
    ASSERT_TRUE(client.setIsLoggedIn(false));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    EXPECT_EQ(shown(host->openMenu(item).children), storageHelpQuit);

    // Losing the link ends the meeting; the dark appearance has its own image.
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(app.sync(client)) << app.relayLog.join('\n').toStdString() << agent->output().toStdString();
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_inMeeting"), "statusItem_inMeeting");
    client.disconnectFromAgent();
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_notInMeeting"), "statusItem_notInMeeting");
    setColorScheme(*portal, 1);
    EXPECT_EQ(waitForStatusImage(*host, item, "statusItem_darkMode"), "statusItem_darkMode");
}

// The menu as a panel that keeps its layout shows it, opened once in each
// state the main app moves the Agent through: the items of that state's menu
// with their titles current at the moment it opens, before the Agent answers
// the opening.
TEST_F(TrayMenusChild, AHostThatKeepsTheLayoutShowsEachStatesMenu)
{
    CachingTrayHost panel(TrayHost::itemService(item), host->menuPath(item));
    ASSERT_TRUE(panel.isReady()) << panel.errorString().toStdString();

    const std::vector<Shown> storageHelpQuit {
        {"30% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}};
    const std::vector<Shown> inMeeting {{"Meeting Tools:", false, true}, {"Action Item", true, true},
        {"Screen Comment", true, true}, {"Notepad", true, true}, {"---", true, true},
        {"Next Agenda Point:", false, true}, {"Budget review for the second quarter", true, true},
        {"Notifications", true, true}, {"---", true, true}, {"End Meeting", true, true}};
    const auto notInMeeting = [](const QString& nextMeeting) {
        return std::vector<Shown> {{nextMeeting, true, true}, {"Open", true, true}, {"Start", true, true},
            {"---", true, true}, {"Create New Meeting", true, true}, {"---", true, true},
            {"No Active Uploads", true, true}};
    };
    // The next meeting's line with its time cut off ("Title · 2h 5m").
    const auto withoutTime = [](std::vector<Shown> items) {
        if (!items.empty()) {
            items.front().label = items.front().label.section(QStringLiteral(" \u00b7 "), 0, 0);
        }
        return items;
    };
    const auto applied = [&] {
        return app.sync(client) ? testing::AssertionSuccess()
                                : testing::AssertionFailure() << agent->output().toStdString();
    };

    // Logged out, with the storage figures and the meetings already pushed.
    ASSERT_TRUE(client.setUserStorageUsage(1610612736, 5368709120));
    ASSERT_TRUE(
        client.updateUpcomingMeetings({meetingFromNow("m1", "Weekly planning with the whole team", 7500)}));
    ASSERT_TRUE(applied());
    CachingTrayHost::Opening opening = panel.open();
    ASSERT_TRUE(opening.error.isEmpty()) << opening.error.toStdString();
    EXPECT_EQ(shown(opening.shown.children), storageHelpQuit);

    // Logged in: the next meeting and the upload item read right as the menu opens.
    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(applied());
    opening = panel.open();
    EXPECT_EQ(
        withoutTime(shown(opening.shown.children)), notInMeeting("Weekly planning with the whole team"));
    ASSERT_EQ(opening.shown.children.size(), 7);
    EXPECT_EQ(shown(opening.shown.children.at(6).children), storageHelpQuit);

    // In a meeting, with its agenda.
    ASSERT_TRUE(client.setHasAgendaTimes(true, true));
    ASSERT_TRUE(client.setNextAgendaPoint(QVariantMap {{"title", "Budget review for the second quarter"}}));
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(applied());
    opening = panel.open();
    EXPECT_EQ(shown(opening.shown.children), inMeeting);
    ASSERT_EQ(opening.shown.children.size(), 10);
    EXPECT_EQ(opening.shown.children.at(7).properties.value("toggle-state").toInt(), 1);
    EXPECT_EQ(shown(opening.after.children), inMeeting);

    // The meeting is over: the next meeting again, now another one.
    ASSERT_TRUE(client.updateUpcomingMeetings({meetingFromNow("m2", "Retrospective", 3 * 3600)}));
    ASSERT_TRUE(client.setInMeeting(false));
    ASSERT_TRUE(applied());
    opening = panel.open();
    EXPECT_EQ(withoutTime(shown(opening.shown.children)), notInMeeting("Retrospective"));

    // Logged out again.
    ASSERT_TRUE(client.setIsLoggedIn(false));
    ASSERT_TRUE(applied());
    opening = panel.open();
    EXPECT_EQ(shown(opening.shown.children), storageHelpQuit);
    EXPECT_EQ(shown(opening.after.children), storageHelpQuit);
}

// At login the Agent asks the main app for the meetings by itself: a panel
// that sizes the menu from its cached layout shows the next meeting whole on
// the first open, before the opening asked for anything.
TEST_F(TrayMenusChild, TheCachedLayoutAfterLoginNamesTheNextMeeting)
{
    CachingTrayHost panel(TrayHost::itemService(item), host->menuPath(item));
    ASSERT_TRUE(panel.isReady()) << panel.errorString().toStdString();
    app.meetings = {meetingFromNow("m1", "Weekly planning with the whole team", 7500)};

    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(app.sync(client)) << agent->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return !app.pendingReplies.empty(); }, 10000))
        << "logging in asked the main app for no meetings";
    app.answerMeetingRequests();
    ASSERT_TRUE(app.sync(client)) << agent->output().toStdString();

    const CachingTrayHost::Opening opening = panel.open();
    ASSERT_TRUE(opening.error.isEmpty()) << opening.error.toStdString();
    ASSERT_FALSE(opening.shown.children.isEmpty());
    const QString next = opening.shown.children.first().label();
    EXPECT_TRUE(next.startsWith("Weekly planning with the whole team \u00b7 ")) << next.toStdString();
}

// A state change reaches the host as one new layout: a meeting's start is
// one LayoutUpdated (two at most), and GetLayout answers the revision the
// last one announced.
TEST_F(TrayMenusChild, AMeetingsStartIsOneLayoutRevision)
{
    LayoutSignals updates(TrayHost::itemService(item), host->menuPath(item));
    ASSERT_TRUE(updates.isListening());
    const auto settle = [&] {
        EXPECT_TRUE(app.sync(client)) << agent->output().toStdString();
        QElapsedTimer quiet;
        quiet.start();
        waitFor([&] { return quiet.hasExpired(700); }, 2000);
    };
    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(client.setHasAgendaTimes(true, true));
    ASSERT_TRUE(client.setNextAgendaPoint(QVariantMap {{"title", "Budget"}}));
    settle();
    ASSERT_FALSE(updates.revisions().isEmpty()) << "logging in announced no layout";
    EXPECT_EQ(updates.layoutRevision(), updates.revisions().last());

    updates.clear();
    ASSERT_TRUE(client.setInMeeting(true));
    settle();
    const QList<uint> revisions = updates.revisions();
    ASSERT_FALSE(revisions.isEmpty()) << "the meeting's start announced no layout";
    EXPECT_LE(revisions.size(), 2) << revisions.size() << " LayoutUpdated signals";
    EXPECT_EQ(updates.layoutRevision(), revisions.last());
    EXPECT_EQ(host->menu(item).children.value(0).label(), "Meeting Tools:");
}

} // namespace
} // namespace qv::test
