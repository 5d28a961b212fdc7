// The Agent's tray item on a desktop panel people use: Xfce's panel with its
// notification area (StatusNotifierItem, menus through libdbusmenu) on an X
// server (Xvfb) and a session bus of its own. A main app moves the Agent
// through its states; the test opens the menu with the mouse as a person
// would, takes a screenshot of the screen each time and reads it back: the
// opened menu's size in each state, the icon's contrast against a dark and a
// light panel, and a click that opens the menu. With QV_PANEL_PICTURES_DIR
// set, the screenshots of the menus are kept there (scripts/render-menus.sh
// --panel puts them in docs/images).
#include "AppLinkClient.h"
#include "core/AgentHarness.h"
#include "core/TrayMainApp.h"
#include "support/TestSupport.h"
#include "support/TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

constexpr int kPanelHeight = 32;
// How long the test leaves the panel to take in a changed menu before it opens it.
constexpr int kPanelCatchUpMs = 1000;

// Lets the event loop run for a while.
void pause(int ms)
{
    QElapsedTimer timer;
    timer.start();
    waitFor([&] { return timer.hasExpired(ms); }, ms + 1000);
}

// Runs a program to its end; false when it fails or takes too long.
bool runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 10000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The whole screen, as ImageMagick's import reads it from the X server.
QImage screenshot()
{
    const QString file
        = QDir::temp().filePath(QStringLiteral("qv-panel-%1.png").arg(QCoreApplication::applicationPid()));
    if (!runProgram("import", {"-window", "root", file})) {
        return {};
    }
    QImage image(file);
    QFile::remove(file);
    return image.convertToFormat(QImage::Format_RGB32);
}

void pointerAt(const QPoint& point)
{
    runProgram("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y())});
}

void click(const QPoint& point, int button)
{
    runProgram("xdotool",
        {"mousemove", QString::number(point.x()), QString::number(point.y()), "click",
            QString::number(button)});
}

void pressEscape()
{
    runProgram("xdotool", {"key", "Escape"});
}

// The box of the pixels in area that differ from colour by more than tolerance.
QRect boxOfPixelsUnlike(const QImage& image, const QRect& area, QRgb colour, int tolerance = 24)
{
    int left = INT_MAX;
    int top = INT_MAX;
    int right = -1;
    int bottom = -1;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = line[x];
            if (std::abs(qRed(pixel) - qRed(colour)) > tolerance
                || std::abs(qGreen(pixel) - qGreen(colour)) > tolerance
                || std::abs(qBlue(pixel) - qBlue(colour)) > tolerance) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb colour)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour))
        + 0.0722 * channel(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The glyph's contrast against the panel: of the icon's box, the tenth of
// the pixels that stand out most, against the panel's colour.
double glyphContrast(const QImage& image, const QRect& icon, QRgb panel)
{
    std::vector<double> ratios;
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
        for (int x = icon.left(); x <= icon.right(); ++x) {
            ratios.push_back(contrast(image.pixel(x, y), panel));
        }
    }
    if (ratios.empty()) {
        return 1.0;
    }
    std::sort(ratios.begin(), ratios.end(), std::greater<>());
    const size_t tenth = std::max<size_t>(1, ratios.size() / 10);
    double sum = 0;
    for (size_t i = 0; i < tenth; ++i) {
        sum += ratios[i];
    }
    return sum / double(tenth);
}

// Xfce's panel along the top of the screen with only its notification area,
// a session of its own settings (xfconfd) under the scratch home.
class XfcePanel
{
public:
    // dark: the panel's dark mode (its menus dark too) on a dark background,
    // else the theme's light panel.
    XfcePanel(const ScratchHome& home, bool dark)
    {
        const QString folder = home.file("config/xfce4/xfconf/xfce-perchannel-xml");
        QDir().mkpath(folder);
        writeFile(folder + "/xfce4-panel.xml", configuration(dark));
        const QString xfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", home.file("config"));
        for (QProcess* process : {&m_settings, &m_panel}) {
            process->setProcessEnvironment(environment);
            process->setProcessChannelMode(QProcess::MergedChannels);
        }
        m_settings.start(xfconfd, {});
        m_settings.waitForStarted(5000);
        waitForName("org.xfce.Xfconf", 10000);
        m_panel.start("xfce4-panel", {"--disable-wm-check"});
        m_panel.waitForStarted(5000);
    }

    ~XfcePanel()
    {
        for (QProcess* process : {&m_panel, &m_settings}) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    // Its notification area serves the StatusNotifierWatcher.
    bool waitForWatcher() { return waitForName("org.kde.StatusNotifierWatcher", 30000); }
    QString output() { return QString::fromUtf8(m_panel.readAll() + m_settings.readAll()); }

    // The panel's own colour: where it shows nothing, at its right end.
    static QRgb background(const QImage& screen)
    {
        return screen.pixel(screen.width() - 4, kPanelHeight / 2);
    }

    // The icon's box on the panel, once something is drawn on it.
    static QRect waitForIcon()
    {
        QRect box;
        waitFor(
            [&] {
                const QImage screen = screenshot();
                box = screen.isNull() ? QRect()
                                      : boxOfPixelsUnlike(screen, QRect(0, 0, screen.width(), kPanelHeight),
                                          background(screen));
                return box.isValid() && box.width() >= 12;
            },
            20000);
        return box;
    }

private:
    static bool waitForName(const QString& name, int timeoutMs)
    {
        return waitFor(
            [&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); },
            timeoutMs);
    }

    static QByteArray configuration(bool dark)
    {
        const QByteArray background = dark
            ? "<property name=\"background-style\" type=\"uint\" value=\"1\"/>"
              "<property name=\"background-rgba\" type=\"array\"><value type=\"double\" value=\"0.2078\"/>"
              "<value type=\"double\" value=\"0.2078\"/><value type=\"double\" value=\"0.2078\"/>"
              "<value type=\"double\" value=\"1\"/></property>"
            : "<property name=\"background-style\" type=\"uint\" value=\"0\"/>";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<channel name=\"xfce4-panel\" version=\"1.0\">"
               "<property name=\"configver\" type=\"int\" value=\"2\"/>"
               "<property name=\"panels\" type=\"array\"><value type=\"int\" value=\"1\"/>"
               "<property name=\"dark-mode\" type=\"bool\" value=\""
            + QByteArray(dark ? "true" : "false")
            + "\"/><property name=\"panel-1\" type=\"empty\">"
              "<property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>"
              "<property name=\"length\" type=\"uint\" value=\"100\"/>"
              "<property name=\"position-locked\" type=\"bool\" value=\"true\"/>"
              "<property name=\"size\" type=\"uint\" value=\"32\"/>"
              "<property name=\"icon-size\" type=\"uint\" value=\"22\"/>"
            + background
            + "<property name=\"plugin-ids\" type=\"array\"><value type=\"int\" value=\"1\"/></property>"
              "</property></property>"
              "<property name=\"plugins\" type=\"empty\">"
              "<property name=\"plugin-1\" type=\"string\" value=\"systray\"/></property>"
              "</channel>\n";
    }

    QProcess m_settings;
    QProcess m_panel;
};

// The menu the panel opens below itself: the box of what is drawn there on
// the X server's black root window; empty when nothing opened in time.
QRect waitForMenu(QImage* shot)
{
    QRect box;
    waitFor(
        [&] {
            *shot = screenshot();
            if (shot->isNull()) {
                return false;
            }
            box = boxOfPixelsUnlike(*shot,
                QRect(0, kPanelHeight + 1, shot->width(), shot->height() - kPanelHeight - 1), qRgb(0, 0, 0),
                8);
            return box.isValid() && box.height() > 20;
        },
        10000);
    return box;
}

void waitForMenuClosed()
{
    QImage shot;
    waitFor(
        [&] {
            shot = screenshot();
            return !shot.isNull()
                && !boxOfPixelsUnlike(shot,
                    QRect(0, kPanelHeight + 1, shot.width(), shot.height() - kPanelHeight - 1), qRgb(0, 0, 0),
                    8)
                        .isValid();
        },
        5000);
}

// Keeps the panel and its menu (and a submenu when one is open) for the README.
void keepPicture(const QImage& shot, const QRect& menu, const QString& name)
{
    const QString folder = qEnvironmentVariable("QV_PANEL_PICTURES_DIR");
    if (folder.isEmpty()) {
        return;
    }
    const QRect area(0, 0, std::min(shot.width(), menu.right() + 5), menu.bottom() + 5);
    shot.copy(area).save(QDir(folder).filePath(name + ".png"));
}

// One desktop session for the dark panel and one for the light one, so
// that they can run side by side.
class RealPanelTest : public ::testing::TestWithParam<bool>
{ };

TEST_P(RealPanelTest, XfcePanelShowsEachStatesMenuAndAReadableIcon)
{
    const QString unavailable = desktopSessionUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    for (const char* program : {"xfce4-panel", "xdotool", "import"}) {
        ASSERT_FALSE(QStandardPaths::findExecutable(program).isEmpty())
            << program << " is missing (scripts/setup.sh installs it)";
    }
    const DesktopSessionRun run = runInDesktopSession(
        QStringLiteral("Panels/RealPanelChild.MenusAndIcon/") + (GetParam() ? "Dark" : "Light"), 180000);
    ASSERT_TRUE(run.finished) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
}

class RealPanelChild : public ::testing::TestWithParam<bool>
{ };

TEST_P(RealPanelChild, MenusAndIcon)
{
    if (!insideDesktopSession()) {
        GTEST_SKIP() << "runs inside RealPanelTest";
    }
    const bool dark = GetParam();
    const QString appearance = dark ? "dark" : "light";
    ScratchHome home;
    XfcePanel panel(home, dark);
    ASSERT_TRUE(panel.waitForWatcher()) << "Xfce's panel never served a StatusNotifierWatcher\n"
                                        << panel.output().toStdString();

    QProcessEnvironment environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QRect icon = XfcePanel::waitForIcon();
    ASSERT_TRUE(icon.isValid()) << "no icon on the panel\n" << agent.output().toStdString();
    const QPoint iconCentre = icon.center();

    // The Agent picks its glyph by the colours the panel publishes
    // (_NET_SYSTEM_TRAY_COLORS) ...
    TrayHost host;
    const QString item = host.waitForItem();
    ASSERT_FALSE(item.isEmpty()) << "the tray item never registered with the panel";
    const QString expectedImage = dark ? "statusItem_darkMode" : "statusItem_notInMeeting";
    QString image;
    EXPECT_TRUE(waitFor(
        [&] {
            image = closestMenuImage(
                host.icon(item), {"statusItem_darkMode", "statusItem_inMeeting", "statusItem_notInMeeting"});
            return image == expectedImage;
        },
        10000))
        << image.toStdString();
    // ... and it reads on the panel whatever the guess.
    {
        const QImage shot = screenshot();
        const QRgb background = XfcePanel::background(shot);
        const double ratio = glyphContrast(shot, icon, background);
        EXPECT_GE(ratio, 3.0) << appearance.toStdString() << " panel rgb(" << qRed(background) << ","
                              << qGreen(background) << "," << qBlue(background) << ")";
        std::printf("icon contrast on the %s panel rgb(%d,%d,%d): %.1f:1\n", qPrintable(appearance),
            qRed(background), qGreen(background), qBlue(background), ratio);
        std::fflush(stdout);
    }

    TrayMainApp app;
    AppLinkClient client;
    client.setHandler(&app);
    ASSERT_TRUE(client.connectToAgent(AgentRun::socketPath(home))) << client.errorString().toStdString();
    ASSERT_TRUE(client.waitForAccepted(10000)) << agent.output().toStdString();

    // Opens the menu with a right-click, keeps its picture, closes it. The
    // panel takes a moment to read the changed menu; a person does not click
    // within it either.
    const auto openMenu = [&](const QString& name) {
        pause(kPanelCatchUpMs);
        click(iconCentre, 3);
        QImage shot;
        const QRect menu = waitForMenu(&shot);
        EXPECT_TRUE(menu.isValid()) << name.toStdString() << ": no menu opened";
        keepPicture(shot, menu, "panel-" + name + "-" + appearance);
        pressEscape();
        waitForMenuClosed();
        return menu.size();
    };

    ASSERT_TRUE(client.setUserStorageUsage(1610612736, 5368709120));
    ASSERT_TRUE(
        client.updateUpcomingMeetings({meetingFromNow("m1", "Weekly planning with the whole team", 7500)}));
    ASSERT_TRUE(app.sync(client));
    const QSize loggedOut = openMenu("logged-out");

    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(app.sync(client));
    const QSize notInMeeting = openMenu("not-in-meeting");

    ASSERT_TRUE(client.setHasAgendaTimes(true, true));
    ASSERT_TRUE(client.setNextAgendaPoint(QVariantMap {{"title", "Budget review for the second quarter"}}));
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(app.sync(client));
    const QSize inMeeting = openMenu("in-meeting");

    ASSERT_TRUE(client.setInMeeting(false));
    ASSERT_TRUE(app.sync(client));
    const QSize meetingOver = openMenu("meeting-over");

    // The upload item's submenu, opened by pointing at the item.
    {
        click(iconCentre, 3);
        QImage shot;
        const QRect menu = waitForMenu(&shot);
        ASSERT_TRUE(menu.isValid());
        pointerAt(QPoint(menu.left() + 40, menu.bottom() - 10));
        QRect both;
        waitFor(
            [&] {
                both = waitForMenu(&shot);
                return both.width() > menu.width() + 40;
            },
            10000);
        EXPECT_GT(both.width(), menu.width() + 40) << "the upload item's submenu did not open";
        keepPicture(shot, both, "panel-uploads-" + appearance);
        pressEscape();
        pressEscape();
        waitForMenuClosed();
    }

    ASSERT_TRUE(client.setIsLoggedIn(false));
    ASSERT_TRUE(app.sync(client));
    const QSize loggedOutAgain = openMenu("logged-out-again");

    // Each state's menu, sized for its own items and titles: three items,
    // seven with the long meeting title, ten with the agenda.
    EXPECT_LT(loggedOut.height(), notInMeeting.height());
    EXPECT_LT(notInMeeting.height(), inMeeting.height());
    EXPECT_GT(notInMeeting.width(), loggedOut.width() + 60);
    EXPECT_EQ(meetingOver, notInMeeting);
    EXPECT_EQ(loggedOutAgain, loggedOut);

    // Opened 20 ms after a change, the menu shows the new state whole: as
    // high as when it opens again later.
    {
        ASSERT_TRUE(client.setIsLoggedIn(true));
        ASSERT_TRUE(client.setInMeeting(true));
        ASSERT_TRUE(app.sync(client));
        pause(20);
        click(iconCentre, 3);
        QImage shot;
        const QRect menu = waitForMenu(&shot);
        ASSERT_TRUE(menu.isValid()) << "no menu opened right after the change";
        pressEscape();
        waitForMenuClosed();
        EXPECT_EQ(menu.height(), openMenu("in-meeting-again").height());
        EXPECT_EQ(menu.height(), inMeeting.height());
        ASSERT_TRUE(client.setInMeeting(false));
        ASSERT_TRUE(client.setIsLoggedIn(false));
        ASSERT_TRUE(app.sync(client));
        pause(kPanelCatchUpMs);
    }

    // A left-click opens the menu too: the one Qt draws, at the icon, dark
    // on the dark panel (whose own menus are dark) and light on the light one.
    click(iconCentre, 1);
    QImage shot;
    const QRect drawn = waitForMenu(&shot);
    ASSERT_TRUE(drawn.isValid()) << "a click on the icon opened no menu";
    pressEscape();
    qint64 grey = 0;
    for (int y = drawn.top(); y <= drawn.bottom(); ++y) {
        for (int x = drawn.left(); x <= drawn.right(); ++x) {
            grey += qGray(shot.pixel(x, y));
        }
    }
    grey /= qint64(drawn.width()) * drawn.height();
    EXPECT_EQ(grey < 128, dark) << "the menu's mean grey is " << grey;
    EXPECT_LT((drawn.topLeft() - iconCentre).manhattanLength(), 120)
        << "the menu opened at " << drawn.x() << "," << drawn.y();
}

// The box of the pixels in which two screenshots of one size differ.
QRect boxOfChanges(const QImage& before, const QImage& after, const QRect& area)
{
    QRect box;
    if (before.size() != after.size()) {
        return box;
    }
    const QRect inside = area.intersected(after.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* old = reinterpret_cast<const QRgb*>(before.constScanLine(y));
        const auto* now = reinterpret_cast<const QRgb*>(after.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (old[x] != now[x]) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

// Of the changes between two screenshots, the rightmost group of columns
// (apart by more than gap from the others): a tray's new icon, where a clock
// further left may have turned over meanwhile.
QRect rightmostChange(const QImage& before, const QImage& after, int gap = 12)
{
    const QRect all = boxOfChanges(before, after, after.rect());
    if (!all.isValid()) {
        return all;
    }
    int right = -1;
    int left = -1;
    for (int x = all.right(); x >= all.left(); --x) {
        const bool changed = boxOfChanges(before, after, QRect(x, all.top(), 1, all.height())).isValid();
        if (changed) {
            right = right < 0 ? x : right;
            left = x;
        } else if (right >= 0 && left - x > gap) {
            break;
        }
    }
    return boxOfChanges(before, after, QRect(left, all.top(), right - left + 1, all.height()));
}

// Pictures of the real Agent's menus on another tray host (KDE Plasma's
// panel, GNOME Shell with the AppIndicator extension): scripts/render-menus.sh
// --panel HOST starts the host on an X server and runs this inside with
// QV_PANEL_HOST set. The icon is what the host draws anew once the Agent
// runs, the menu what a right-click on it adds; each picture is cut to the
// menu and the panel's part beside it.
TEST(HostPanelChild, MenuPictures)
{
    const QString hostName = qEnvironmentVariable("QV_PANEL_HOST");
    const QString folder = qEnvironmentVariable("QV_PANEL_PICTURES_DIR");
    if (hostName.isEmpty() || folder.isEmpty()) {
        GTEST_SKIP() << "runs inside scripts/render-menus.sh --panel plasma|gnome";
    }
    ScratchHome home;
    // The host serves the tray before it has drawn its panel: the screen
    // without the icon is the one that shows more than the X server's black
    // and stays put for two seconds.
    QImage empty;
    int still = 0;
    waitFor(
        [&] {
            pause(1000);
            const QImage shot = screenshot();
            const bool drawn
                = !shot.isNull() && boxOfPixelsUnlike(shot, shot.rect(), qRgb(0, 0, 0), 8).isValid();
            still = drawn && shot == empty ? still + 1 : 0;
            empty = shot;
            return still == 2;
        },
        40000);
    ASSERT_EQ(still, 2) << "the host's desktop never settled";

    QProcessEnvironment environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    TrayMainApp app;
    AppLinkClient client;
    client.setHandler(&app);
    ASSERT_TRUE(client.connectToAgent(AgentRun::socketPath(home))) << client.errorString().toStdString();
    ASSERT_TRUE(client.waitForAccepted(10000)) << agent.output().toStdString();
    ASSERT_TRUE(client.setUserStorageUsage(1610612736, 5368709120));
    ASSERT_TRUE(
        client.updateUpcomingMeetings({meetingFromNow("m1", "Weekly planning with the whole team", 7500)}));
    ASSERT_TRUE(client.setIsLoggedIn(true));
    ASSERT_TRUE(app.sync(client));

    // The icon, once the host has drawn it and stopped moving things around.
    QRect icon;
    QImage withIcon;
    waitFor(
        [&] {
            pause(1000);
            const QImage shot = screenshot();
            const QRect box = rightmostChange(empty, shot);
            // An icon's size: not a desktop that was drawn late after all.
            const bool iconSized = box.width() >= 12 && box.width() <= 64 && box.height() <= 64;
            const bool settled = iconSized && box == icon;
            icon = box;
            withIcon = shot;
            return settled;
        },
        30000);
    ASSERT_TRUE(icon.isValid() && icon.width() >= 12 && icon.width() <= 64 && icon.height() <= 64)
        << "no icon on the panel (what changed: " << icon.width() << "x" << icon.height() << ")\n"
        << agent.output().toStdString();
    const bool panelAtTop = icon.center().y() < withIcon.height() / 2;

    const auto openMenu = [&](const QString& name) {
        pause(kPanelCatchUpMs);
        const QImage closed = screenshot();
        click(icon.center(), 3);
        QImage shot;
        QRect menu;
        waitFor(
            [&] {
                pause(500);
                shot = screenshot();
                const QRect box = boxOfChanges(closed, shot, shot.rect());
                // Until the host's menu has faded or slid in whole.
                const bool settled = box.isValid() && box.height() > 60 && box == menu;
                menu = box;
                return settled;
            },
            15000);
        ASSERT_TRUE(menu.isValid() && menu.height() > 60) << name.toStdString() << ": no menu opened";
        QRect area = (menu | icon).adjusted(-8, -8, 8, 8);
        if (panelAtTop) {
            area.setTop(0);
        } else {
            area.setBottom(shot.height() - 1);
        }
        shot.copy(area.intersected(shot.rect()))
            .save(QDir(folder).filePath("panel-" + hostName + "-" + name + ".png"));
        pressEscape();
        waitFor([&] { return !boxOfChanges(closed, screenshot(), menu).isValid(); }, 5000);
    };
    openMenu("not-in-meeting");

    ASSERT_TRUE(client.setHasAgendaTimes(true, true));
    ASSERT_TRUE(client.setNextAgendaPoint(QVariantMap {{"title", "Budget review for the second quarter"}}));
    ASSERT_TRUE(client.setInMeeting(true));
    ASSERT_TRUE(app.sync(client));
    openMenu("in-meeting");
}

std::string panelName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Dark" : "Light";
}

INSTANTIATE_TEST_SUITE_P(Panels, RealPanelTest, ::testing::Values(true, false), panelName);
INSTANTIATE_TEST_SUITE_P(Panels, RealPanelChild, ::testing::Values(true, false), panelName);

} // namespace
} // namespace qv::test
