// The tray item as a desktop's tray host sees it: a real QSystemTrayIcon on an
// X server (Xvfb) and a session bus, found through a StatusNotifierWatcher,
// its menus read the way hosts read them (com.canonical.dbusmenu). The test
// runs itself again under xvfb-run and dbus-run-session.
#include "MenuTestModel.h"
#include "platform/AppearanceMonitor.h"
#include "statusmenu/StatusItem.h"
#include "statusmenu/StatusMenu.h"
#include "support/TestSupport.h"
#include "support/TrayHost.h"

#include <optional>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

TEST(TrayExportTest, ATrayHostSeesEveryMenu)
{
    const QString unavailable = desktopSessionUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const DesktopSessionRun run = runInDesktopSession("TrayExportChild.*");
    ASSERT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 2 tests")) << run.output.toStdString();
}

TEST(TrayExportChild, MenusOverDBus)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    const auto watcher = startWatcherStandIn();
    ASSERT_TRUE(watcher->isRegistered());

    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    RecordingApp app;
    StatusMenu menu(model, defaults, QString());
    AppearanceMonitor appearance(AppearanceMonitor::Mode::Light);
    StatusItem status(model, menu, appearance);
    status.setupUI();

    TrayHost host;
    const QString item = host.waitForItem();
    ASSERT_FALSE(item.isEmpty()) << "the tray item never registered with the watcher";

    // Logged out.
    MenuNode root = host.openMenu(item);
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {
            {"12% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}}));

    // In a meeting without agenda times, then with agenda times and notifications.
    model.loggedIn = true;
    model.inMeeting = true;
    model.linkedApp = &app;
    status.attachCurrentMenu();
    status.updateMenuImages();
    root = host.openMenu(item);
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {{"Meeting Tools:", false, true}, {"Action Item", true, true},
            {"Screen Comment", true, true}, {"Notepad", true, true}, {"---", true, true},
            {"Next Agenda Point:", true, false}, {"No More Agenda Points", true, false},
            {"Notifications", true, false}, {"---", true, true}, {"End Meeting", true, true}}));
    model.agendaTimes = true;
    model.notifications = true;
    model.agendaPoint = QVariantMap {{"title", "Budget"}};
    status.attachCurrentMenu();
    root = host.openMenu(item);
    ASSERT_EQ(root.children.size(), 10);
    EXPECT_EQ(shown({root.children.mid(5, 3)}),
        (std::vector<Shown> {
            {"Next Agenda Point:", false, true}, {"Budget", true, true}, {"Notifications", true, true}}));
    EXPECT_EQ(root.children.at(7).properties.value("toggle-state").toInt(), 1);

    // Not in a meeting: the next meeting as text, and the upload item's submenu.
    model.inMeeting = false;
    model.meetings = {meeting("m1", "Standup", QDateTime::currentDateTime().addSecs(7500))};
    model.uploading = true;
    model.timeLeft = "30 minutes left";
    status.attachCurrentMenu();
    status.updateMenuImages();
    root = host.openMenu(item);
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {{"Standup \u00b7 2h 5m", true, true}, {"Open", true, true},
            {"Start", true, true}, {"---", true, true}, {"Create New Meeting", true, true},
            {"---", true, true}, {"Uploading Files - 30 minutes left", true, true}}));
    ASSERT_EQ(root.children.size(), 7);
    EXPECT_EQ(shown(root.children.at(6).children),
        (std::vector<Shown> {
            {"12% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}}));
    EXPECT_TRUE(app.calls.contains("agentUpcomingMeetings:"));

    // The host's activation (a left-click) opens the same menu.
    EXPECT_FALSE(status.trayMenu()->isVisible());
    const QDBusMessage reply = host.call(TrayHost::itemService(item), TrayHost::itemPath(item),
        "org.kde.StatusNotifierItem", "Activate", {0, 0});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(waitFor([&] { return status.trayMenu()->isVisible(); }, 5000));
    EXPECT_EQ(status.trayMenu()->actions(), menu.notInMeetingMenu()->actions());
    status.trayMenu()->hide();
}

TEST(TrayExportChild, AppearanceFollowsThePortal)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    const auto portal = startPortalStandIn(1);
    ASSERT_TRUE(portal->isRegistered());

    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    StatusMenu menu(model, defaults, QString());
    AppearanceMonitor appearance(AppearanceMonitor::Mode::Auto);
    StatusItem status(model, menu, appearance);
    int changes = 0;
    QObject::connect(&appearance, &AppearanceMonitor::appearanceChanged, [&] { ++changes; });
    status.setupUI();
    ASSERT_TRUE(waitFor([&] { return changes == 1; }, 5000));
    EXPECT_TRUE(status.isDarkMode());
    EXPECT_EQ(status.statusItemImageName(), "statusItem_darkMode");

    setColorScheme(*portal, 0);
    ASSERT_TRUE(waitFor([&] { return changes == 2; }, 5000));
    EXPECT_FALSE(status.isDarkMode());
    EXPECT_EQ(status.statusItemImageName(), "statusItem_notInMeeting");
    setColorScheme(*portal, 1);
    ASSERT_TRUE(waitFor([&] { return changes == 3; }, 5000));
    EXPECT_TRUE(appearance.isDark());
}

// An XEmbed tray (trayer, with no StatusNotifierWatcher on the bus): Qt
// draws the menu itself. A left-click on the icon opens it, and its
// "Notifications" item shows the check mark.
// Qt settles on the D-Bus tray or XEmbed once per process: a session of its own.
TEST(TrayExportTest, AnXEmbedTrayOpensTheMenuOnAClick)
{
    const QString unavailable = desktopSessionUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const DesktopSessionRun run = runInDesktopSession("TrayExportXEmbedChild.*");
    ASSERT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
}

TEST(TrayExportXEmbedChild, OpensTheMenuOnAClickWithTheCheckMark)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    ASSERT_FALSE(QStandardPaths::findExecutable("trayer").isEmpty()) << "scripts/setup.sh installs trayer";
    QProcess trayer;
    trayer.setProcessChannelMode(QProcess::MergedChannels);
    trayer.start("trayer",
        {"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32", "--SetDockType",
            "true", "--transparent", "true", "--alpha", "0", "--tint", "0x353535"});
    ASSERT_TRUE(trayer.waitForStarted(5000));
    const auto stopTrayer = qScopeGuard([&] {
        trayer.kill();
        trayer.waitForFinished(3000);
    });
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "trayer never took the tray: " << trayer.readAll().toStdString();

    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    model.loggedIn = true;
    model.inMeeting = true;
    model.agendaTimes = true;
    model.notifications = true;
    StatusMenu menu(model, defaults, QString());
    AppearanceMonitor appearance(AppearanceMonitor::Mode::Light);
    StatusItem status(model, menu, appearance);
    status.setupUI();
    // Where the tray put the icon's window, as the X server tells it (Qt
    // knows only its place in the tray's window).
    const auto iconCentre = [&]() -> std::optional<QPoint> {
        const QRect icon = status.statusItem()->geometry();
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget* widget : widgets) {
            if (!icon.isValid() || !widget->inherits("QSystemTrayIconSys")) {
                continue;
            }
            QProcess xdotool;
            xdotool.start("xdotool", {"getwindowgeometry", "--shell", QString::number(widget->winId())});
            xdotool.waitForFinished(5000);
            const QString answer = QString::fromUtf8(xdotool.readAllStandardOutput());
            const auto value = [&](const QString& key) {
                return answer.section(key + "=", 1).section('\n', 0, 0).toInt();
            };
            if (value("WIDTH") > 8) {
                return QPoint(value("X") + value("WIDTH") / 2, value("Y") + value("HEIGHT") / 2);
            }
        }
        return std::nullopt;
    };
    QPoint centre;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto found = iconCentre();
            centre = found.value_or(QPoint());
            return found.has_value();
        },
        10000))
        << "the icon was never embedded";

    // The pointer first, then the click, with this event loop running. The
    // tray may still be laying the icon out when it first reports a place
    // (it moves once the embedding settles), so a click that opened nothing
    // is tried again where the icon is now, as a user would.
    QMenu* shown = status.trayMenu();
    for (int attempt = 0; attempt < 4 && !shown->isVisible(); ++attempt) {
        if (attempt > 0) {
            centre = iconCentre().value_or(centre);
        }
        for (const QStringList& step :
            {QStringList {"mousemove", QString::number(centre.x()), QString::number(centre.y())},
                QStringList {"click", "1"}}) {
            QProcess xdotool;
            xdotool.start("xdotool", step);
            waitFor([&] { return xdotool.state() == QProcess::NotRunning; }, 5000);
        }
        waitFor([&] { return shown->isVisible(); }, 2000);
    }
    ASSERT_TRUE(shown->isVisible()) << "clicks at " << centre.x() << "," << centre.y() << " opened no menu";
    EXPECT_EQ(shown->actions(), menu.inMeetingMenu()->actions());

    // The picture Qt draws: the check mark's column of the "Notifications"
    // row holds ink of the text's colour (an image there would be grey),
    // that of an unchecked item ("Action Item") none.
    const QImage picture = shown->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int text = qGray(shown->palette().color(QPalette::Text).rgb());
    const auto inkInCheckColumn = [&](QAction* action) {
        const QRect row = shown->actionGeometry(action);
        int ink = 0;
        // Past the menu's frame, up to where the titles start.
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left() + 3; x < row.left() + row.height(); ++x) {
                ink += std::abs(qGray(picture.pixel(x, y)) - text) < 60 ? 1 : 0;
            }
        }
        return ink;
    };
    QAction* notifications = menu.itemWithTag(menu.inMeetingMenu(), kNotificationsMenuItemTag);
    EXPECT_GT(inkInCheckColumn(notifications), 6);
    EXPECT_EQ(inkInCheckColumn(shown->actions().at(1)), 0);
    const QString folder = qEnvironmentVariable("QV_PANEL_PICTURES_DIR");
    if (!folder.isEmpty()) {
        picture.save(QDir(folder).filePath("xembed-in-meeting.png"));
    }
    shown->hide();
}

} // namespace
