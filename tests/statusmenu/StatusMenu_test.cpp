/*
 * Drives the status menu, its tray icon and their helpers through real Qt menus and checks the
 * visible result: titles, enabled state, icons, log lines and calls to the main app. Most tests
 * set fields of the model, then have the menu choose and validate its current menu, then trigger
 * items and read the recorded calls. State changes do not reach the items by themselves, so a test
 * has to validate, refresh titles or open the menu before it looks. Starting the main app is real:
 * a small shell script runs and leaves a mark in a scratch directory. Menus that are popped up and
 * processes that are started need time, so those checks poll with a timeout.
 */
#include "MenuTestModel.h"
#include "foundation/Localization.h"
#include "platform/AppearanceMonitor.h"
#include "statusmenu/MenuImages.h"
#include "statusmenu/MenuRules.h"
#include "statusmenu/QMenuView.h"
#include "statusmenu/StatusItem.h"
#include "statusmenu/StatusMenu.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidgetAction>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// Icons have no equality operator, so they are compared by the pixels they render at one fixed
// size.
QImage imageOf(const QIcon& icon)
{
    return icon.pixmap(16, 16).toImage();
}

// Member order matters here. The model refers to the defaults, and the menu is built from both, so
// each is declared after what it uses and is destroyed before it.
class StatusMenuTest : public ::testing::Test
{
protected:
    ScratchHome home;
    UserDefaults defaults {home.file("defaults.plist")};
    MenuTestModel model {defaults};
    RecordingApp app;
    std::vector<AlertRequest> alerts;
    // What the alert runner returns. Zero matches no button, so by default an alert confirms
    // nothing.
    int alertAnswer = 0;
    QString launchMarker = home.file("launched");
    // The initializer calls launchCommand(), which reads home and launchMarker, so both must be
    // declared above this member.
    StatusMenu menu {model, defaults, launchCommand()};

    void SetUp() override
    {
        // The runner answers at once instead of showing a dialog. It reads alertAnswer when the
        // alert is raised, so a test can change the answer between clicks.
        menu.setAlertRunner([this](const AlertRequest& request) {
            alerts.push_back(request);
            return alertAnswer;
        });
    }

    // A stand-in for the main app's program that notes each start.
    QString launchCommand()
    {
        // The spaces in the file name make the quotes in the returned command necessary: without
        // them the path would split into several words.
        const QString script = home.file("fake main app");
        // The script appends one line to the file named by its first argument. Appending rather
        // than overwriting is what lets several starts be counted.
        writeFile(script, "#!/bin/sh\necho \"started $*\" >> \"$1\"\n");
        // The file needs the execute permission before it can be started as a program.
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        return QStringLiteral("'%1' '%2'").arg(script, launchMarker);
    }

    // Finds an item by its exact current title, and the first match wins. Titles that show state
    // change, so such items are better found by tag.
    QAction* item(QMenu* in, const QString& title)
    {
        const auto actions = in->actions();
        for (QAction* action : actions) {
            if (action->text() == title) {
                return action;
            }
        }
        ADD_FAILURE() << "no item " << title.toStdString();
        return nullptr;
    }

    // Sets the flags before asking for the menu, because currentMenu() chooses by them. It then
    // validates that menu alone; the others keep what they last showed.
    QMenu* showState(bool loggedIn, bool inMeeting)
    {
        model.loggedIn = loggedIn;
        model.inMeeting = inMeeting;
        QMenu* current = menu.currentMenu();
        menu.validateMenu(current);
        return current;
    }

    QString nextMeetingName() const { return menu.nextMeetingMenuView()->nameField()->text(); }
    QString nextMeetingTime() const { return menu.nextMeetingMenuView()->timeField()->text(); }
    // Counts the marker lines, one for each start. The script runs as a separate process, so tests
    // wait for the expected count instead of reading it once.
    int launches() const { return QString::fromUtf8(readFile(launchMarker)).count("started"); }
};

TEST_F(StatusMenuTest, ChoosesTheMenuForEachState)
{
    // The table below copies the menu pointers when it is initialised, so currentMenu() runs
    // first. The loop then also proves that later calls return the same objects.
    menu.currentMenu();
    const struct
    {
        // Being logged out outranks being in a meeting: the second row has inMeeting set and still
        // expects the logged-out menu.
        bool loggedIn, inMeeting;
        QMenu* expected;
    } cases[] = {
        {false, false, menu.notLoggedInMenu()},
        {false, true, menu.notLoggedInMenu()},
        {true, true, menu.inMeetingMenu()},
        {true, false, menu.notInMeetingMenu()},
    };
    for (const auto& c : cases) {
        model.loggedIn = c.loggedIn;
        model.inMeeting = c.inMeeting;
        EXPECT_EQ(menu.currentMenu(), c.expected) << c.loggedIn << c.inMeeting;
    }
}

TEST_F(StatusMenuTest, BuildsEveryMenuOnceWithTheListedItems)
{
    model.loggedIn = true;
    QMenu* first = menu.currentMenu();
    QStringList titles;
    // Repeated calls must return the same object, since the tray and open popups keep pointers to
    // the menu and its actions.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(menu.currentMenu(), first);
    }
    // Separators are written as "---", so the comparisons below cover their positions as well as
    // the order of the titles.
    const auto titlesOf = [](QMenu* m) {
        QStringList result;
        for (QAction* a : m->actions()) {
            result << (a->isSeparator() ? QStringLiteral("---") : a->text());
        }
        return result;
    };
    // The titles that show state read the state from the start: a tray host
    // may read the menu before any of it is validated.
    EXPECT_EQ(
        titlesOf(menu.notLoggedInMenu()), QStringList({"12% of 5GB used", "Help Center", "Quit Quorvandel"}));
    EXPECT_EQ(titlesOf(menu.inMeetingMenu()),
        QStringList({"Meeting Tools:", "Action Item", "Screen Comment", "Notepad", "---",
            "Next Agenda Point:", "No More Agenda Points", "Notifications", "---", "End Meeting"}));
    EXPECT_EQ(titlesOf(menu.notInMeetingMenu()),
        QStringList({"No upcoming meetings", "Open", "Start", "---", "Create New Meeting", "---",
            "No Active Uploads"}));
    EXPECT_EQ(
        titlesOf(menu.settingsMenu()), QStringList({"12% of 5GB used", "Help Center", "Quit Quorvandel"}));
    // The settings menu hangs off the upload item as its submenu, which is how a logged-in user
    // reaches it.
    EXPECT_EQ(menu.uploadingMenuItem()->menu(), menu.settingsMenu());
    EXPECT_EQ(menu.nextMeetingMenuItem()->defaultWidget(), menu.nextMeetingMenuView());
    EXPECT_FALSE(menu.nextMeetingMenuView()->highlights());

    EXPECT_EQ(menu.itemWithTag(menu.inMeetingMenu(), kNotificationsMenuItemTag)->text(), "Notifications");
    EXPECT_EQ(
        menu.itemWithTag(menu.inMeetingMenu(), kStartNextAgendaMenuItemTag)->text(), "No More Agenda Points");
    EXPECT_EQ(menu.itemWithTag(menu.inMeetingMenu(), kNextAgendaMenuItemTag)->text(), "Next Agenda Point:");
    EXPECT_FALSE(item(menu.inMeetingMenu(), "End Meeting")->icon().isNull());
    // No item may carry a keyboard shortcut, whichever of the four menus it is in.
    for (QMenu* m :
        {menu.notLoggedInMenu(), menu.inMeetingMenu(), menu.notInMeetingMenu(), menu.settingsMenu()}) {
        for (QAction* a : m->actions()) {
            EXPECT_TRUE(a->shortcut().isEmpty());
        }
    }
}

TEST_F(StatusMenuTest, HidesAgendaItemsByTheMeetingsFlags)
{
    const struct
    {
        // The agenda flag governs all three items. Notifications also needs its own flag, so the
        // first row, with notifications on but agenda times off, hides it too.
        bool agendaTimes, notifications;
        bool heading, command, notificationsShown;
    } cases[] = {
        {false, true, false, false, false},
        {true, false, true, true, false},
        {true, true, true, true, true},
    };
    for (const auto& c : cases) {
        model.agendaTimes = c.agendaTimes;
        model.notifications = c.notifications;
        QMenu* inMeeting = showState(true, true);
        ASSERT_EQ(inMeeting, menu.inMeetingMenu());
        EXPECT_EQ(menu.itemWithTag(inMeeting, kNextAgendaMenuItemTag)->isVisible(), c.heading);
        EXPECT_EQ(menu.itemWithTag(inMeeting, kStartNextAgendaMenuItemTag)->isVisible(), c.command);
        EXPECT_EQ(menu.itemWithTag(inMeeting, kNotificationsMenuItemTag)->isVisible(), c.notificationsShown);
        int shown = 0;
        for (QAction* a : inMeeting->actions()) {
            shown += a->isVisible() ? 1 : 0;
        }
        // The menu has ten entries counting separators, and three of them depend on the flags,
        // which leaves seven that stay visible. The rows therefore expect 7, 9 and 10.
        EXPECT_EQ(shown, 7 + int(c.heading) + int(c.command) + int(c.notificationsShown));
    }
}

TEST_F(StatusMenuTest, HeadingsAndHelpStayDisabledAndNotificationsKeepsItsCheckMark)
{
    // A known meeting enables what depends on one. Each of the four menus is then validated before
    // the checks, to prove that validation does not enable the headings or the help item.
    model.meetings = {meeting("m1", "Standup", QDateTime::currentDateTime().addSecs(3600))};
    showState(true, false);
    menu.validateMenu(menu.settingsMenu());
    showState(true, true);
    showState(false, false);
    EXPECT_FALSE(item(menu.inMeetingMenu(), "Meeting Tools:")->isEnabled());
    EXPECT_FALSE(item(menu.inMeetingMenu(), "Next Agenda Point:")->isEnabled());
    EXPECT_FALSE(item(menu.notLoggedInMenu(), "Help Center")->isEnabled());
    EXPECT_FALSE(item(menu.settingsMenu(), "Help Center")->isEnabled());
    EXPECT_TRUE(item(menu.notLoggedInMenu(), "Quit Quorvandel")->isEnabled());

    QAction* notifications = menu.itemWithTag(menu.inMeetingMenu(), kNotificationsMenuItemTag);
    EXPECT_TRUE(notifications->isChecked());
    // An image would be drawn in place of the check mark.
    EXPECT_TRUE(notifications->icon().isNull());
    // With an app linked, an empty call list means that the item sends nothing, not merely that
    // nobody was there to receive it.
    model.linkedApp = &app;
    // Triggering a checkable action normally flips its check mark; this one must still be checked
    // afterwards.
    notifications->trigger();
    EXPECT_TRUE(notifications->isChecked());
    EXPECT_TRUE(app.calls.isEmpty());
}

TEST_F(StatusMenuTest, OpenAndStartNeedANextMeeting)
{
    QMenu* notInMeeting = showState(true, false);
    EXPECT_FALSE(item(notInMeeting, "Open")->isEnabled());
    EXPECT_FALSE(item(notInMeeting, "Start")->isEnabled());
    EXPECT_TRUE(item(notInMeeting, "Create New Meeting")->isEnabled());
    EXPECT_EQ(nextMeetingName(), "No upcoming meetings");
    // The time field is emptied when there is no meeting, even though the model would still return
    // its fixed "2h 5m".
    EXPECT_EQ(nextMeetingTime(), "");
    EXPECT_EQ(menu.nextMeetingMenuItem()->text(), "No upcoming meetings");
    EXPECT_FALSE(menu.nextMeeting());

    // 7500 seconds is 2 hours and 5 minutes, in line with the model's text. That text is a fixed
    // field and is not computed from this date.
    model.meetings = {meeting("m1", "Standup", QDateTime::currentDateTime().addSecs(7500))};
    menu.validateMenu(notInMeeting);
    EXPECT_TRUE(item(notInMeeting, "Open")->isEnabled());
    EXPECT_TRUE(item(notInMeeting, "Start")->isEnabled());
    EXPECT_EQ(nextMeetingName(), "Standup");
    EXPECT_EQ(nextMeetingTime(), "2h 5m");
    // The item's own text joins name and time with a middle dot, while the view shows them in two
    // separate fields.
    EXPECT_EQ(menu.nextMeetingMenuItem()->text(), "Standup \u00b7 2h 5m");
    EXPECT_EQ(menu.nextMeeting()->value("id"), "m1");
}

TEST_F(StatusMenuTest, FallsBackToTheStoredMeetingsWhileNoneAreKnown)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Written straight to the defaults while the model's list stays empty, which is the condition
    // for the fallback.
    defaults.setObject(kDefaultsUpcomingMeetingsKey,
        QVariantList {
            meeting("s1", "Stored review", now.addDays(2)), meeting("s2", "Later", now.addDays(3))});
    QMenu* notInMeeting = showState(true, false);
    EXPECT_EQ(nextMeetingName(), "Stored review");
    // The stored list is also put into the model, so later queries find both meetings there.
    EXPECT_EQ(model.meetings.size(), 2);
    menu.validateMenu(notInMeeting);
    EXPECT_TRUE(item(notInMeeting, "Open")->isEnabled());
    EXPECT_TRUE(item(notInMeeting, "Start")->isEnabled());
}

TEST_F(StatusMenuTest, AReplyFromTheMainAppChangesTheOpenMenu)
{
    model.linkedApp = &app;
    model.loggedIn = true;
    QMenu* notInMeeting = menu.currentMenu();
    // Really opening the menu, rather than validating it by hand, is what this test needs: the
    // reply has to arrive while the popup is on screen.
    notInMeeting->popup(QPoint(10, 10));
    ASSERT_TRUE(waitFor([&] { return notInMeeting->isVisible(); }, 3000));
    // Exactly one request has gone out by now. It is still unanswered, so the menu has to show its
    // empty state meanwhile.
    ASSERT_EQ(app.pendingReplies.size(), 1u);
    EXPECT_EQ(nextMeetingName(), "No upcoming meetings");
    EXPECT_FALSE(item(notInMeeting, "Open")->isEnabled());

    const QDateTime now = QDateTime::currentDateTime();
    // The later meeting comes first in the reply: 7200 seconds ahead against 600. Planning can
    // become the next meeting only if the list is sorted on arrival.
    app.pendingReplies.front()(QVariantList {
        meeting("late", "Retro", now.addSecs(7200)), meeting("early", "Planning", now.addSecs(600))});
    // The items change in place; the popup is neither closed nor rebuilt.
    EXPECT_TRUE(notInMeeting->isVisible());
    EXPECT_EQ(nextMeetingName(), "Planning");
    EXPECT_EQ(defaults.object(kDefaultsUpcomingMeetingsKey).toList().first().toMap().value("id"), "early");
    EXPECT_TRUE(item(notInMeeting, "Open")->isEnabled());
    notInMeeting->hide();

    item(notInMeeting, "Open")->trigger();
    // Only the last call is compared, because the request for meetings is already in the list.
    EXPECT_EQ(app.calls.last(), "openMeetingWithID:early");
}

TEST_F(StatusMenuTest, ShowsUploadStateAndStorage)
{
    QMenu* notInMeeting = showState(true, false);
    EXPECT_EQ(menu.uploadingMenuItem()->text(), "No Active Uploads");
    EXPECT_EQ(imageOf(menu.uploadingMenuItem()->icon()), imageOf(menuImageNamed("uptodate")));

    model.uploading = true;
    // 1800 seconds divided by 60 gives the 30 minutes expected in the title below.
    model.timeLeft = localizedFormat("%d minutes left", {1800 / 60});
    menu.validateMenu(notInMeeting);
    EXPECT_EQ(menu.uploadingMenuItem()->text(), "Uploading Files - 30 minutes left");
    EXPECT_EQ(imageOf(menu.uploadingMenuItem()->icon()), imageOf(menuImageNamed("sync")));
    EXPECT_TRUE(menu.uploadingMenuItem()->isEnabled());

    model.storage = "30% of 5GB used";
    // The usage line exists twice, once in the settings menu and once in the logged-out menu.
    // Validating one menu is followed by a check of its own line, so each is refreshed through its
    // own menu.
    menu.validateMenu(menu.settingsMenu());
    EXPECT_EQ(menu.userUsageMenuItem1()->text(), "30% of 5GB used");
    showState(false, false);
    EXPECT_EQ(menu.userUsageMenuItem()->text(), "30% of 5GB used");
}

// Every title that shows state follows it without a validation, so that the
// exported menu is current when a tray host reads it before it opens.
TEST_F(StatusMenuTest, TitlesFollowTheStateBeforeAnyValidation)
{
    model.loggedIn = true;
    menu.currentMenu();
    model.storage = "30% of 5GB used";
    model.meetings = {meeting("m1", "Weekly planning", QDateTime::currentDateTime().addSecs(7500))};
    model.agendaPoint = QVariantMap {{"title", "Budget review"}};
    model.uploading = true;
    model.timeLeft = "30 minutes left";
    // One call refreshes the titles in all the menus, including those that the current state would
    // not show, such as the agenda item of the in-meeting menu.
    menu.updateTitles();
    EXPECT_EQ(menu.userUsageMenuItem()->text(), "30% of 5GB used");
    EXPECT_EQ(menu.userUsageMenuItem1()->text(), "30% of 5GB used");
    EXPECT_EQ(nextMeetingName(), "Weekly planning");
    EXPECT_EQ(menu.nextMeetingMenuItem()->text(), "Weekly planning \u00b7 2h 5m");
    EXPECT_EQ(menu.itemWithTag(menu.inMeetingMenu(), kStartNextAgendaMenuItemTag)->text(), "Budget review");
    EXPECT_EQ(menu.uploadingMenuItem()->text(), "Uploading Files - 30 minutes left");
    EXPECT_EQ(imageOf(menu.uploadingMenuItem()->icon()), imageOf(menuImageNamed("sync")));

    // Clearing the state must bring back the fallback titles and the idle icon, so nothing of the
    // earlier upload or agenda point may linger.
    model.uploading = false;
    model.agendaPoint.reset();
    menu.updateTitles();
    EXPECT_EQ(menu.uploadingMenuItem()->text(), "No Active Uploads");
    EXPECT_EQ(imageOf(menu.uploadingMenuItem()->icon()), imageOf(menuImageNamed("uptodate")));
    EXPECT_EQ(
        menu.itemWithTag(menu.inMeetingMenu(), kStartNextAgendaMenuItemTag)->text(), "No More Agenda Points");
}

TEST_F(StatusMenuTest, AgendaItemShowsTheNextPoint)
{
    model.agendaTimes = true;
    QMenu* inMeeting = showState(true, true);
    QAction* agenda = menu.itemWithTag(inMeeting, kStartNextAgendaMenuItemTag);
    EXPECT_EQ(agenda->text(), "No More Agenda Points");
    // The item stays enabled even when no agenda point is left and only its title says so.
    EXPECT_TRUE(agenda->isEnabled());
    model.agendaPoint = QVariantMap {{"title", "Budget"}};
    menu.validateMenu(inMeeting);
    EXPECT_EQ(agenda->text(), "Budget");
}

TEST_F(StatusMenuTest, MeetingToolsGoToTheMainAppWhenConnected)
{
    QMenu* inMeeting = showState(true, true);
    const QStringList titles {"Action Item", "Screen Comment", "Notepad"};
    for (const QString& title : titles) {
        // The first round of clicks runs without a linked app and must be dropped. Had the clicks
        // been queued, they would show up as extra entries in the exact comparison at the end.
        item(inMeeting, title)->trigger();
    }
    menu.itemWithTag(inMeeting, kStartNextAgendaMenuItemTag)->trigger();
    EXPECT_TRUE(app.calls.isEmpty());

    model.linkedApp = &app;
    for (const QString& title : titles) {
        item(inMeeting, title)->trigger();
    }
    menu.itemWithTag(inMeeting, kStartNextAgendaMenuItemTag)->trigger();
    // Titles and calls differ in name: "Screen Comment" sends screenNote and "Notepad" sends
    // notes.
    EXPECT_EQ(app.calls, QStringList({"actionItem", "screenNote", "notes", "startNextAgendaPoint"}));
}

TEST_F(StatusMenuTest, EndMeetingAsksFirst)
{
    QMenu* inMeeting = showState(true, true);
    const struct
    {
        // Only the first button together with a connected app stops the meeting. One above the
        // first button's value is the second button, "Cancel", and 0 is no button at all.
        bool connected;
        int answer;
        QStringList sent;
    } cases[] = {
        {true, kAlertFirstButtonReturn + 1, {}},
        {true, 0, {}},
        {false, kAlertFirstButtonReturn, {}},
        {true, kAlertFirstButtonReturn, {"stopMeeting"}},
    };
    for (const auto& c : cases) {
        app.calls.clear();
        alerts.clear();
        model.linkedApp = c.connected ? &app : nullptr;
        alertAnswer = c.answer;
        item(inMeeting, "End Meeting")->trigger();
        // The question is asked once in each row, even in the one where no app is connected to
        // receive the answer.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(app.calls, c.sent);
    }
    // The list is cleared for every row, so this is the alert from the last one.
    const AlertRequest& alert = alerts.front();
    EXPECT_EQ(alert.iconName, "xx");
    EXPECT_EQ(alert.messageText, "Are you sure you want to stop the meeting?");
    EXPECT_EQ(alert.buttons, QStringList({"Yes", "Cancel"}));
    EXPECT_EQ(alert.returnKeyButton, 1);
}

TEST_F(StatusMenuTest, LaunchCommandsStartTheMainAppAndWaitForIt)
{
    QMenu* notInMeeting = showState(true, false);
    item(notInMeeting, "Create New Meeting")->trigger();
    // Without a connected app the command is kept in the model while the program starts.
    EXPECT_EQ(model.postLaunchAppAction, MenuCommand::CreateNewMeeting);
    ASSERT_TRUE(waitFor([&] { return launches() == 1; }, 5000));
    EXPECT_TRUE(app.calls.isEmpty());

    // What the Agent does once the main app connects: perform the kept command.
    model.linkedApp = &app;
    // The exchange hands over the kept command and clears it in one step, so the next line passes
    // None. The single recorded call shows that None does nothing and the command runs once.
    menu.perform(std::exchange(model.postLaunchAppAction, MenuCommand::None));
    menu.perform(model.postLaunchAppAction);
    EXPECT_EQ(app.calls, QStringList({"createNewMeeting"}));
    // Performing the command over a live connection must not start the program again.
    EXPECT_EQ(launches(), 1);
}

TEST_F(StatusMenuTest, TheLastLaunchCommandWins)
{
    model.meetings = {meeting("m1", "Standup", QDateTime::currentDateTime().addSecs(600))};
    QMenu* notInMeeting = showState(true, false);
    // Each click starts the program, hence two launches, but the model has room for one command,
    // so Open replaces Start.
    item(notInMeeting, "Start")->trigger();
    item(notInMeeting, "Open")->trigger();
    EXPECT_EQ(model.postLaunchAppAction, MenuCommand::OpenNextMeeting);
    ASSERT_TRUE(waitFor([&] { return launches() == 2; }, 5000));

    model.linkedApp = &app;
    menu.perform(std::exchange(model.postLaunchAppAction, MenuCommand::None));
    EXPECT_EQ(app.calls, QStringList({"openMeetingWithID:m1"}));
}

TEST_F(StatusMenuTest, AnUnstartableMainAppKeepsTheCommand)
{
    // A second menu over the same model, differing only in its launch command, which names a
    // program that does not exist.
    StatusMenu broken(model, defaults, home.file("no such program"));
    LogCapture log;
    broken.createNewMeeting();
    // A failed start is logged, and the command stays kept rather than being cleared.
    EXPECT_EQ(model.postLaunchAppAction, MenuCommand::CreateNewMeeting);
    EXPECT_TRUE(log.contains("cannot launch the main app"));
}

TEST_F(StatusMenuTest, QuitTellsTheMainAppThenEnds)
{
    QMenu* loggedOut = showState(false, false);
    item(loggedOut, "Quit Quorvandel")->trigger();
    // Without a connected app, quitting just ends the Agent; with one, further down, the app is
    // told as well. The counter is never reset, so it reads 2 after the second quit.
    EXPECT_EQ(model.terminations, 1);
    showState(true, false);
    model.linkedApp = &app;
    item(menu.settingsMenu(), "Quit Quorvandel")->trigger();
    EXPECT_EQ(app.calls, QStringList({"quit"}));
    EXPECT_EQ(model.terminations, 2);
}

TEST_F(StatusMenuTest, LogsValidationAndMenuOpening)
{
    // Capture has to begin before currentMenu() is called, because some of the expected lines come
    // from that call.
    LogCapture log;
    model.loggedIn = true;
    QMenu* notInMeeting = menu.currentMenu();
    notInMeeting->popup(QPoint(0, 0));
    ASSERT_TRUE(waitFor([&] { return notInMeeting->isVisible(); }, 3000));
    notInMeeting->hide();
    EXPECT_TRUE(log.contains("AGENT: -[QAgent currentMenu] hasAgendaTimes 0"));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent currentMenu] itemWithTag: notificationsMenuItemTag"));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent menuWillOpen:]"));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent validateMenuItem:] menuItem"));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent updateUpcomingMeetingMenu] UpcomingMeetings 0"));
    // The closing message may come only after hide() has returned, so it is waited for, unlike the
    // lines above.
    EXPECT_TRUE(waitFor([&] { return log.contains("AGENT: -[QAgent menuDidClose:]"); }, 3000));
}

TEST(QMenuViewTest, PaintsOnlyWhatItsSettingsAsk)
{
    QMenu menu;
    // The widget action takes ownership of the view, and the menu owns the action, so neither is
    // deleted here.
    auto* view = new QMenuView;
    auto* action = new QWidgetAction(&menu);
    action->setDefaultWidget(view);
    view->setEnclosingMenuItem(action);
    menu.addAction(action);
    // A second entry gives the menu something else to make active in the rows where the view's own
    // item is inactive.
    menu.addAction("other");
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }, 3000));

    // Read from the view's own palette, so the expected colour holds under whatever theme the test
    // runs in.
    const QColor highlight = view->palette().color(QPalette::Active, QPalette::Highlight);
    const struct
    {
        // The highlight needs both flags and then wins over the background: the fifth row sets red
        // and still expects the highlight. Otherwise the background is used if there is one, and
        // with neither nothing is filled.
        bool highlights, active;
        std::optional<QColor> background, expected;
    } cases[] = {
        {false, false, std::nullopt, std::nullopt},
        {false, true, std::nullopt, std::nullopt},
        {true, false, std::nullopt, std::nullopt},
        {true, true, std::nullopt, highlight},
        {true, true, QColor(Qt::red), highlight},
        {false, true, QColor(Qt::red), QColor(Qt::red)},
        {true, false, QColor(Qt::blue), QColor(Qt::blue)},
    };
    for (const auto& c : cases) {
        view->setHighlights(c.highlights);
        view->setBackgroundColor(c.background);
        menu.setActiveAction(c.active ? action : menu.actions().last());
        EXPECT_EQ(view->fillColor(), c.expected) << c.highlights << c.active;
    }
    menu.hide();
}

TEST(StatusItemTest, ImageFollowsAppearanceAndMeetingState)
{
    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    StatusMenu menu(model, defaults, QString());
    const struct
    {
        // Dark mode decides first, so both dark rows expect the same image. The meeting state
        // matters only in light mode.
        AppearanceMonitor::Mode mode;
        bool inMeeting;
        const char* image;
    } cases[] = {
        {AppearanceMonitor::Mode::Dark, false, "statusItem_darkMode"},
        {AppearanceMonitor::Mode::Dark, true, "statusItem_darkMode"},
        {AppearanceMonitor::Mode::Light, true, "statusItem_inMeeting"},
        {AppearanceMonitor::Mode::Light, false, "statusItem_notInMeeting"},
    };
    for (const auto& c : cases) {
        // The mode is given to the constructor, so each row builds its own monitor and a status
        // item that refers to it.
        AppearanceMonitor appearance(c.mode);
        StatusItem status(model, menu, appearance);
        // Set after the status item is built, which shows that the image name follows the present
        // state and is not fixed at construction.
        model.inMeeting = c.inMeeting;
        EXPECT_EQ(status.statusItemImageName(), c.image);
        EXPECT_FALSE(status.statusItemImage().isNull());
    }
}

// A tray icon in the light appearance over the menus of a test model.
class StatusItemTrayTest : public ::testing::Test
{
protected:
    // The status item is built from the model, the menu and the appearance monitor, so it is
    // declared last and goes away first.
    ScratchHome home;
    UserDefaults defaults {home.file("defaults.plist")};
    MenuTestModel model {defaults};
    StatusMenu menu {model, defaults, QString()};
    AppearanceMonitor appearance {AppearanceMonitor::Mode::Light};
    StatusItem status {model, menu, appearance};
};

TEST_F(StatusItemTrayTest, RefreshesMenuImageAndToolTip)
{
    LogCapture log;
    status.setupUI();
    QSystemTrayIcon* tray = status.statusItem();
    ASSERT_TRUE(tray);
    // One menu for good, showing the current menu's items.
    QMenu* trayMenu = tray->contextMenu();
    ASSERT_TRUE(trayMenu);
    EXPECT_EQ(trayMenu, status.trayMenu());
    // This compares action pointers, not titles: the tray menu shows the very same QAction
    // objects, so a change to an item appears in both places.
    EXPECT_EQ(trayMenu->actions(), menu.notLoggedInMenu()->actions());
    EXPECT_EQ(imageOf(tray->icon()), imageOf(menuImageNamed("statusItem_notInMeeting")));
    EXPECT_EQ(tray->toolTip(), "Quorvandel");

    model.loggedIn = true;
    model.inMeeting = true;
    // Items and icon are refreshed by separate calls, and both are needed after the state changes.
    status.attachCurrentMenu();
    status.updateMenuImages();
    EXPECT_EQ(tray->contextMenu(), trayMenu);
    EXPECT_EQ(trayMenu->actions(), menu.inMeetingMenu()->actions());
    EXPECT_EQ(imageOf(tray->icon()), imageOf(menuImageNamed("statusItem_inMeeting")));

    // An appearance change redraws the image on the next turn of the event loop.
    model.inMeeting = false;
    Q_EMIT appearance.appearanceChanged();
    // Right after the signal the old image must still be there, which proves that the redraw is
    // deferred and not done inside the emit.
    EXPECT_EQ(imageOf(tray->icon()), imageOf(menuImageNamed("statusItem_inMeeting")));
    EXPECT_TRUE(waitFor(
        [&] { return imageOf(tray->icon()) == imageOf(menuImageNamed("statusItem_notInMeeting")); }, 2000));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent darkModeChanged:]"));
    EXPECT_TRUE(log.contains("AGENT: -[QAgent isDarkMode] isDarkMode appearanceName light"));

    model.uploading = true;
    model.timeLeft = "1 minute left";
    status.updateToolTip();
    // The upload text goes on a second line below the application name; when idle, as checked
    // earlier, the name stands alone.
    EXPECT_EQ(tray->toolTip(), "Quorvandel\nUploading Files - 1 minute left");
}

// The tray carries one menu for good; it shows the current menu's items, the
// next-meeting view with them, and opens on a click as on a right-click.
TEST_F(StatusItemTrayTest, TheTrayMenuShowsTheCurrentMenusItemsAndOpensOnAClick)
{
    model.loggedIn = true;
    status.setupUI();
    QMenu* trayMenu = status.trayMenu();
    // Keeps a copy of the list, so that the order can be compared after the items have been lent
    // to the tray menu and returned.
    const QList<QAction*> notInMeeting = menu.notInMeetingMenu()->actions();
    EXPECT_EQ(trayMenu->actions(), notInMeeting);
    // A widget has one parent at a time, so showing the next-meeting view in the tray menu moves
    // it out of its own menu.
    EXPECT_EQ(menu.nextMeetingMenuView()->parentWidget(), trayMenu);

    model.inMeeting = true;
    status.attachCurrentMenu();
    EXPECT_EQ(trayMenu->actions(), menu.inMeetingMenu()->actions());
    // The view went back to its own menu, which kept its items in their order.
    EXPECT_EQ(menu.nextMeetingMenuView()->parentWidget(), menu.notInMeetingMenu());
    EXPECT_EQ(menu.notInMeetingMenu()->actions(), notInMeeting);

    model.inMeeting = false;
    // Going back to the first state checks that the view can be moved again and is not lost after
    // one round trip.
    status.attachCurrentMenu();
    EXPECT_EQ(trayMenu->actions(), notInMeeting);
    EXPECT_EQ(menu.nextMeetingMenuView()->parentWidget(), trayMenu);

    LogCapture log;
    // Emitting the signal by hand stands for a left click, so the test needs no real tray host.
    Q_EMIT status.statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(trayMenu->isVisible());
    // Opening it validates the shown menu's items.
    EXPECT_TRUE(log.contains("AGENT: -[QAgent menuWillOpen:]"));
    EXPECT_EQ(menu.uploadingMenuItem()->text(), "No Active Uploads");
    trayMenu->hide();
    // Qt itself shows the context menu on a right-click, so the handler must not open it for this
    // reason as well.
    Q_EMIT status.statusItem()->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(trayMenu->isVisible());
}

TEST(MenuImagesTest, EveryNamedImageIsThere)
{
    QStringList names {"statusItem_darkMode", "statusItem_inMeeting", "statusItem_notInMeeting", "sync",
        "uptodate", "xx", "xxx"};
    for (const char* base : {"NumbersFile", "ExcellFile", "WordFile", "PowerpointFile", "KeynoteFile",
             "PagesFile", "PdfFile", "MovieFile", "AudioFile", "Url", "GenericFile"}) {
        // Eleven base names in two variants give 22 images, which with the seven above makes 29 to
        // check.
        names << QString(base) + "OnDark" << QString(base) + "OnLight";
    }
    for (const QString& name : names) {
        const QIcon icon = menuImageNamed(name);
        ASSERT_FALSE(icon.isNull()) << name.toStdString();
        const QImage image = icon.pixmap(32, 32).toImage();
        // An icon can be non-null and still render fully transparent, so at least one pixel with
        // some alpha must be found; the scan stops at the first.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y) {
            for (int x = 0; x < image.width() && !drawn; ++x) {
                drawn = qAlpha(image.pixel(x, y)) > 0;
            }
        }
        EXPECT_TRUE(drawn) << name.toStdString();
    }
    // An unknown name gives a null icon, not a placeholder, so callers can test for it.
    EXPECT_TRUE(menuImageNamed("NoSuchImage").isNull());
    EXPECT_TRUE(menuImageNamed("").isNull());
}

TEST(AppearanceMonitorTest, ModeAndColorSchemeRules)
{
    using Mode = AppearanceMonitor::Mode;
    const struct
    {
        const char* setting;
        // "Dark" with a capital is accepted, while an unknown word such as "purple" falls back to
        // Auto.
        Mode mode;
    } modes[] = {{"auto", Mode::Auto}, {"light", Mode::Light}, {"Dark", Mode::Dark}, {"", Mode::Auto},
        {"purple", Mode::Auto}};
    for (const auto& m : modes) {
        EXPECT_EQ(AppearanceMonitor::modeFromSetting(m.setting), m.mode) << m.setting;
    }
    // Of the values tried, 1 alone counts as dark; an out-of-the-way value such as 7 is treated as
    // not dark.
    for (uint scheme : {0u, 1u, 2u, 7u}) {
        EXPECT_EQ(AppearanceMonitor::isDarkColorScheme(scheme), scheme == 1) << scheme;
    }
    // A fixed mode settles the answer by itself, whatever the desktop's own setting is.
    EXPECT_TRUE(AppearanceMonitor(Mode::Dark).isDark());
    EXPECT_FALSE(AppearanceMonitor(Mode::Light).isDark());
}

} // namespace
