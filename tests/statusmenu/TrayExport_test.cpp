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

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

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
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 3 tests")) << run.output.toStdString();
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
    // Hosts hear of the new icon from the item's path.
    QAction newIcons;
    int newIconSignals = 0;
    QObject::connect(&newIcons, &QAction::triggered, [&] { ++newIconSignals; });
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(TrayHost::itemService(item), TrayHost::itemPath(item),
        "org.kde.StatusNotifierItem", "NewIcon", &newIcons, SLOT(trigger())));
    model.loggedIn = true;
    model.inMeeting = true;
    model.linkedApp = &app;
    status.attachCurrentMenu();
    status.updateMenuImages();
    EXPECT_TRUE(waitFor([&] { return newIconSignals > 0; }, 5000));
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

    // The host's activation (a left-click) opens the same menu where the
    // host says, away from the pointer (the middle of the screen); on X11
    // the host is not asked to open the menu itself.
    EXPECT_FALSE(status.trayMenu()->isVisible());
    EXPECT_EQ(host.property(TrayHost::itemService(item), TrayHost::itemPath(item),
                  "org.kde.StatusNotifierItem", "ItemIsMenu"),
        QVariant(false));
    const QDBusMessage reply = host.call(TrayHost::itemService(item), TrayHost::itemPath(item),
        "org.kde.StatusNotifierItem", "Activate", {150, 40});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(waitFor([&] { return status.trayMenu()->isVisible(); }, 5000));
    EXPECT_EQ(status.trayMenu()->actions(), menu.notInMeetingMenu()->actions());
    EXPECT_EQ(status.trayMenu()->pos(), QPoint(150, 40));
    status.trayMenu()->hide();
}

// The menu Qt draws on a left-click takes the dark appearance the portal
// tells, and the light one again when it changes back.
TEST(TrayExportChild, TheMenuQtDrawsFollowsThePortal)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    const auto watcher = startWatcherStandIn();
    const auto portal = startPortalStandIn(1);
    ASSERT_TRUE(watcher->isRegistered() && portal->isRegistered());

    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    StatusMenu menu(model, defaults, QString());
    AppearanceMonitor appearance(AppearanceMonitor::Mode::Auto);
    StatusItem status(model, menu, appearance);
    int changes = 0;
    QObject::connect(&appearance, &AppearanceMonitor::appearanceChanged, [&] { ++changes; });
    status.setupUI();
    TrayHost host;
    const QString item = host.waitForItem();
    ASSERT_FALSE(item.isEmpty()) << "the tray item never registered with the watcher";
    ASSERT_TRUE(waitFor([&] { return changes == 1; }, 5000));

    // The mean grey of the menu as drawn, from 0 (black) to 255.
    const auto openedGrey = [&]() -> int {
        host.call(TrayHost::itemService(item), TrayHost::itemPath(item), "org.kde.StatusNotifierItem",
            "Activate", {100, 30});
        if (!waitFor([&] { return status.trayMenu()->isVisible(); }, 5000)) {
            return -1;
        }
        const QImage picture = status.trayMenu()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        status.trayMenu()->hide();
        qint64 sum = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                sum += qGray(picture.pixel(x, y));
            }
        }
        return static_cast<int>(sum / std::max<qint64>(1, qint64(picture.width()) * picture.height()));
    };
    const int dark = openedGrey();
    EXPECT_GE(dark, 0) << "the menu never opened";
    EXPECT_LT(dark, 90);
    EXPECT_GT(qGray(status.trayMenu()->palette().color(QPalette::Text).rgb()), 180);

    setColorScheme(*portal, 0);
    ASSERT_TRUE(waitFor([&] { return changes == 2; }, 5000));
    EXPECT_GT(openedGrey(), 170);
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

// Sway on its headless backend with waybar as the tray host
// (support/sway_session.sh; as root the session runs as nobody), the test
// natively on Wayland and under XWayland. On native Wayland a client cannot
// place a window at the icon, so a left-click on the icon opens the panel's
// own popup of the exported menu, and the test shows no window of its own (a
// toplevel would be tiled as a window of the desktop). Under XWayland the
// menu Qt draws opens at the icon, where the host says: the X pointer's place
// is stale while the pointer is over Wayland surfaces.
TEST(TrayExportTest, OnWaylandALeftClickOpensTheMenuAtTheIcon)
{
    for (const char* program : {"sway", "waybar", "swaymsg", "grim", "Xwayland", "dbus-run-session"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            GTEST_SKIP() << "needs " << program << " (scripts/setup.sh installs it)";
        }
    }
    for (const auto& [platform, filter] : {std::pair {"wayland", "TrayExportWaylandChild.ALeftClick*"},
             std::pair {"xcb", "TrayExportWaylandChild.UnderXWayland*"}}) {
        SCOPED_TRACE(platform);
        QProcess session;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", platform);
        session.setProcessEnvironment(environment);
        session.setProcessChannelMode(QProcess::MergedChannels);
        session.setChildProcessModifier([] { ::setpgid(0, 0); });
        session.start("bash",
            {QStringLiteral(QV_TESTS_DIR) + "/support/sway_session.sh",
                QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + filter});
        ASSERT_TRUE(session.waitForStarted(10000));
        const auto group = static_cast<pid_t>(session.processId());
        const bool finished = session.waitForFinished(120000);
        // Whatever is left of the session (sway, waybar, the bus) ends with it.
        ::kill(-group, SIGKILL);
        const std::string output = session.readAll().toStdString();
        ASSERT_TRUE(finished) << output;
        EXPECT_EQ(session.exitCode(), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

// The windows sway shows for a process: the tree's views with its pid.
int swayWindowsOf(qint64 pid)
{
    QProcess swaymsg;
    swaymsg.start("swaymsg", {"-r", "-t", "get_tree"});
    waitFor([&] { return swaymsg.state() == QProcess::NotRunning; }, 5000);
    int windows = 0;
    std::function<void(const QJsonObject&)> visit = [&](const QJsonObject& node) {
        windows += node.value("pid").toInteger(-1) == pid ? 1 : 0;
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const QJsonValue& child : node.value(QLatin1String(children)).toArray()) {
                visit(child.toObject());
            }
        }
    };
    visit(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object());
    return windows;
}

// A left-click on the icon in waybar with a pointer of the test's own (sway
// has no input devices): a client of the virtual pointer protocol.
class WaybarClicks
{
public:
    WaybarClicks()
    {
        m_pointer.start("python3", {QStringLiteral(QV_TESTS_DIR) + "/support/wl_pointer.py"});
        m_ready = answered();
    }
    ~WaybarClicks()
    {
        m_pointer.closeWriteChannel();
        if (!m_pointer.waitForFinished(3000)) {
            m_pointer.kill();
            m_pointer.waitForFinished(3000);
        }
    }
    WaybarClicks(const WaybarClicks&) = delete;
    WaybarClicks& operator=(const WaybarClicks&) = delete;

    bool isReady() const { return m_ready; }
    QString errorString() { return QString::fromUtf8(m_pointer.readAllStandardError()); }

    // The tray (the only module, at the bar's left end): the first run of
    // pixels along the bar's middle that differ from its background.
    static std::optional<QPoint> iconCentre()
    {
        QProcess grim;
        grim.start("grim", {"-g", "0,0 400x30", "-"});
        waitFor([&] { return grim.state() == QProcess::NotRunning; }, 5000);
        const QImage bar
            = QImage::fromData(grim.readAllStandardOutput()).convertToFormat(QImage::Format_RGB32);
        if (bar.isNull()) {
            return std::nullopt;
        }
        const int y = bar.height() / 2;
        const int background = qGray(bar.pixel(bar.width() - 1, y));
        const auto differs = [&](int x) { return std::abs(qGray(bar.pixel(x, y)) - background) > 12; };
        int first = 0;
        while (first < bar.width() && !differs(first)) {
            ++first;
        }
        // The icon's own dark ink may look like the background: gaps of a
        // few pixels belong to the run.
        int last = first;
        for (int x = first; x < bar.width() && x - last < 6; ++x) {
            last = differs(x) ? x : last;
        }
        return last - first >= 8 ? std::optional<QPoint>(QPoint((first + last) / 2, y)) : std::nullopt;
    }

    // Clicks the icon until done() holds, as a user tries again while the
    // bar is still laying it out; where it clicked, none when it found no icon.
    std::optional<QPoint> clickUntil(const std::function<bool()>& done)
    {
        std::optional<QPoint> centre;
        if (!waitFor([&] { return (centre = iconCentre()).has_value(); }, 10000)) {
            return std::nullopt;
        }
        for (int attempt = 0; attempt < 4 && !done(); ++attempt) {
            m_pointer.write(
                QStringLiteral("move %1 %2 1280 800\n").arg(centre->x()).arg(centre->y()).toLatin1());
            answered();
            m_pointer.write("click\n");
            answered();
            waitFor(done, 2000);
        }
        return centre;
    }

private:
    bool answered()
    {
        return waitFor(
                   [&] { return m_pointer.canReadLine() || m_pointer.state() == QProcess::NotRunning; }, 5000)
            && m_pointer.readLine().trimmed() == "ok";
    }

    QProcess m_pointer;
    bool m_ready = false;
};

// Logged in with a next meeting (the not-in-meeting menu), on a tray icon shown.
MenuTestModel& withNextMeeting(MenuTestModel& model)
{
    model.loggedIn = true;
    model.meetings = {meeting("m1", "Weekly planning", QDateTime::currentDateTime().addSecs(7500))};
    return model;
}

struct WaybarAgent
{
    WaybarAgent()
        : defaults(home.file("defaults.plist"))
        , model(defaults)
        , menu(withNextMeeting(model), defaults, QString())
        , status(model, menu, appearance)
    {
        QObject::connect(status.trayMenu(), &QMenu::aboutToShow, [this] { ++opened; });
        status.setupUI();
    }
    ScratchHome home;
    UserDefaults defaults;
    MenuTestModel model;
    StatusMenu menu;
    AppearanceMonitor appearance {AppearanceMonitor::Mode::Light};
    StatusItem status;
    int opened = 0;
};

TEST(TrayExportWaylandChild, ALeftClickOpensThePanelsPopup)
{
    if (!qEnvironmentVariableIsSet("QV_WAYLAND_SESSION")) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    ASSERT_TRUE(QGuiApplication::platformName().startsWith("wayland"))
        << QGuiApplication::platformName().toStdString();
    WaybarAgent agent;
    TrayHost host;
    const QString item = host.waitForItem();
    ASSERT_FALSE(item.isEmpty()) << "the tray item never registered with waybar";
    EXPECT_EQ(host.property(TrayHost::itemService(item), TrayHost::itemPath(item),
                  "org.kde.StatusNotifierItem", "ItemIsMenu"),
        QVariant(true));

    WaybarClicks clicks;
    ASSERT_TRUE(clicks.isReady()) << clicks.errorString().toStdString();
    const auto centre = clicks.clickUntil([&] { return agent.opened > 0; });
    ASSERT_TRUE(centre.has_value()) << "waybar shows no icon";
    ASSERT_GT(agent.opened, 0) << "clicks at " << centre->x() << "," << centre->y() << " opened no menu";
    // Time for a window Qt would map to reach the tree.
    waitFor([] { return false; }, 1000);
    EXPECT_EQ(swayWindowsOf(QCoreApplication::applicationPid()), 0);
    EXPECT_FALSE(agent.status.trayMenu()->isVisible());

    const QString folder = qEnvironmentVariable("QV_PANEL_PICTURES_DIR");
    if (!folder.isEmpty()) {
        QProcess grim;
        grim.start("grim", {"-g", "0,0 420x240", QDir(folder).filePath("waybar-not-in-meeting.png")});
        waitFor([&] { return grim.state() == QProcess::NotRunning; }, 5000);
    }
}

TEST(TrayExportWaylandChild, UnderXWaylandTheMenuOpensAtTheIcon)
{
    if (!qEnvironmentVariableIsSet("QV_WAYLAND_SESSION")) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    WaybarAgent agent;
    TrayHost host;
    ASSERT_FALSE(host.waitForItem().isEmpty()) << "the tray item never registered with waybar";

    WaybarClicks clicks;
    ASSERT_TRUE(clicks.isReady()) << clicks.errorString().toStdString();
    QMenu* shown = agent.status.trayMenu();
    const auto centre = clicks.clickUntil([&] { return shown->isVisible(); });
    ASSERT_TRUE(centre.has_value()) << "waybar shows no icon";
    ASSERT_TRUE(shown->isVisible()) << "clicks at " << centre->x() << "," << centre->y() << " opened no menu";
    // Waybar gives the click's place in the icon's own widget: a few pixels
    // off the screen's, within the icon's reach.
    EXPECT_LT((shown->pos() - *centre).manhattanLength(), 60)
        << "the menu opened at " << shown->pos().x() << "," << shown->pos().y();
    shown->hide();
}

} // namespace
