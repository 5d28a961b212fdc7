// The tray item as a desktop's tray host sees it: a real QSystemTrayIcon on an
// X server (Xvfb) and a session bus, found through a StatusNotifierWatcher,
// its menus read the way hosts read them (com.canonical.dbusmenu). The test
// runs itself again under xvfb-run and dbus-run-session.
#include "MenuTestModel.h"
#include "platform/AppearanceMonitor.h"
#include "statusmenu/StatusItem.h"
#include "statusmenu/StatusMenu.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

// Stands in for the desktop's watcher: one host is registered, items register.
// It lives on a thread of its own, because Qt asks it synchronously from the
// main thread before it exports a tray item.
class WatcherStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList registeredItems() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() + service : service;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_items.contains(name)) {
                m_items << name;
            }
        }
        Q_EMIT StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString&) { }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex m_mutex;
    QStringList m_items;
};

// Stands in for the desktop portal's settings: the appearance's color-scheme.
class PortalStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::atomic<uint> colorScheme {1};

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key)
    {
        if (group != "org.freedesktop.appearance" || key != "color-scheme") {
            return QDBusVariant(QString());
        }
        // Older portals wrap the value twice; the Agent reads both forms.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme.load())));
    }
    void change(uint scheme)
    {
        colorScheme = scheme;
        Q_EMIT SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(scheme));
    }

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

namespace {

struct MenuNode
{
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;

    QString label() const
    {
        if (properties.value("type").toString() == "separator") {
            return "---";
        }
        return properties.value("label").toString();
    }
    bool enabled() const { return properties.value("enabled", true).toBool(); }
    bool visible() const { return properties.value("visible", true).toBool(); }
};

MenuNode readNode(const QDBusArgument& argument)
{
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children << readNode(child.variant().value<QDBusArgument>());
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

// What a tray host does: a connection of its own, calls that let the Agent's
// event loop run while they wait.
class TrayHost
{
public:
    TrayHost()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tray-host"))
    { }
    ~TrayHost() { QDBusConnection::disconnectFromBus("tray-host"); }

    QDBusMessage call(const QString& service, const QString& path, const QString& interface,
        const QString& method, const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return m_bus.call(message, QDBus::BlockWithGui, 5000);
    }

    QVariant property(
        const QString& service, const QString& path, const QString& interface, const QString& name)
    {
        const QDBusMessage reply
            = call(service, path, "org.freedesktop.DBus.Properties", "Get", {interface, name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return {};
        }
        return reply.arguments().first().value<QDBusVariant>().variant();
    }

    QStringList registeredItems()
    {
        const QVariant items = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        return items.toStringList();
    }

    // The item's menu after the host announced it is about to show it (and
    // each submenu before reading it, as hosts do when one opens).
    MenuNode openMenu(const QString& item)
    {
        const QString service = item.section('/', 0, 0);
        const QString itemPath = item.contains('/') ? "/" + item.section('/', 1) : "/StatusNotifierItem";
        const QString menuPath = property(service, itemPath, "org.kde.StatusNotifierItem", "Menu")
                                     .value<QDBusObjectPath>()
                                     .path();
        EXPECT_FALSE(menuPath.isEmpty());
        call(service, menuPath, "com.canonical.dbusmenu", "AboutToShow", {0});
        MenuNode root = layout(service, menuPath);
        for (const MenuNode& child : root.children) {
            if (child.properties.value("children-display").toString() == "submenu") {
                call(service, menuPath, "com.canonical.dbusmenu", "AboutToShow", {child.id});
            }
        }
        return layout(service, menuPath);
    }

private:
    MenuNode layout(const QString& service, const QString& menuPath)
    {
        const QDBusMessage reply
            = call(service, menuPath, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.arguments().size() < 2) {
            return {};
        }
        return readNode(reply.arguments().at(1).value<QDBusArgument>());
    }

    QDBusConnection m_bus;
};

struct Shown
{
    QString label;
    bool enabled;
    bool visible;
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* os)
{
    *os << '{' << s.label.toStdString() << (s.enabled ? " enabled" : " disabled")
        << (s.visible ? "" : " hidden") << '}';
}

std::vector<Shown> shown(const QList<MenuNode>& nodes)
{
    std::vector<Shown> result;
    for (const MenuNode& node : nodes) {
        // Qt exports hidden items as disabled too; only a shown item's state counts.
        const bool counts = node.label() != "---" && node.visible();
        result.push_back({node.label(), counts ? node.enabled() : true, node.visible()});
    }
    return result;
}

TEST(TrayExportTest, ATrayHostSeesEveryMenu)
{
    const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
    const QString dbusRunSession = QStandardPaths::findExecutable("dbus-run-session");
    if (xvfbRun.isEmpty() || dbusRunSession.isEmpty()) {
        GTEST_SKIP() << "needs xvfb-run and dbus-run-session";
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QV_TRAY_EXPORT_CHILD", "1");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(xvfbRun,
        {"-a", dbusRunSession, "--", QCoreApplication::applicationFilePath(),
            "--gtest_filter=TrayExportChild.*"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests")) << output.toStdString();
}

TEST(TrayExportChild, MenusOverDBus)
{
    if (!qEnvironmentVariableIsSet("QV_TRAY_EXPORT_CHILD")) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    QThread watcherThread;
    auto* watcher = new WatcherStandIn;
    watcher->moveToThread(&watcherThread);
    QObject::connect(&watcherThread, &QThread::finished, watcher, &QObject::deleteLater);
    watcherThread.start();
    // Registered from the watcher's own thread, where its D-Bus glue must live.
    bool registered = false;
    QMetaObject::invokeMethod(
        watcher,
        [&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "watcher");
            registered = bus.registerObject("/StatusNotifierWatcher", watcher,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                 | QDBusConnection::ExportAllProperties)
                && bus.registerService("org.kde.StatusNotifierWatcher");
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);

    ScratchHome home;
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    RecordingApp app;
    StatusMenu menu(model, defaults, QString());
    AppearanceMonitor appearance(AppearanceMonitor::Mode::Light);
    StatusItem status(model, menu, appearance);
    status.setupUI();

    TrayHost host;
    QStringList items;
    ASSERT_TRUE(waitFor([&] { return !(items = host.registeredItems()).isEmpty(); }, 10000))
        << "the tray item never registered with the watcher";

    // Logged out.
    MenuNode root = host.openMenu(items.first());
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {
            {"12% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}}));

    // In a meeting without agenda times, then with agenda times and notifications.
    model.loggedIn = true;
    model.inMeeting = true;
    model.linkedApp = &app;
    status.attachCurrentMenu();
    status.updateMenuImages();
    root = host.openMenu(items.first());
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {{"Meeting Tools:", false, true}, {"Action Item", true, true},
            {"Screen Comment", true, true}, {"Notepad", true, true}, {"---", true, true},
            {"Next Agenda Point:", true, false}, {"No More Agenda Points", true, false},
            {"Notifications", true, false}, {"---", true, true}, {"End Meeting", true, true}}));
    model.agendaTimes = true;
    model.notifications = true;
    model.agendaPoint = QVariantMap {{"title", "Budget"}};
    status.attachCurrentMenu();
    root = host.openMenu(items.first());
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
    root = host.openMenu(items.first());
    EXPECT_EQ(shown(root.children),
        (std::vector<Shown> {{"Standup \u00b7 2h 5m", true, true}, {"Open", true, true},
            {"Start", true, true}, {"---", true, true}, {"Create New Meeting", true, true},
            {"---", true, true}, {"Uploading Files - 30 minutes left", true, true}}));
    ASSERT_EQ(root.children.size(), 7);
    EXPECT_EQ(shown(root.children.at(6).children),
        (std::vector<Shown> {
            {"12% of 5GB used", true, true}, {"Help Center", false, true}, {"Quit Quorvandel", true, true}}));
    EXPECT_TRUE(app.calls.contains("agentUpcomingMeetings:"));

    QMetaObject::invokeMethod(
        watcher, [] { QDBusConnection::disconnectFromBus("watcher"); }, Qt::BlockingQueuedConnection);
    watcherThread.quit();
    watcherThread.wait();
}

TEST(TrayExportChild, AppearanceFollowsThePortal)
{
    if (!qEnvironmentVariableIsSet("QV_TRAY_EXPORT_CHILD")) {
        GTEST_SKIP() << "runs inside TrayExportTest";
    }
    QThread portalThread;
    auto* portal = new PortalStandIn;
    portal->moveToThread(&portalThread);
    QObject::connect(&portalThread, &QThread::finished, portal, &QObject::deleteLater);
    portalThread.start();
    bool registered = false;
    QMetaObject::invokeMethod(
        portal,
        [&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal");
            registered = bus.registerObject("/org/freedesktop/portal/desktop", portal,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                && bus.registerService("org.freedesktop.portal.Desktop");
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);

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

    QMetaObject::invokeMethod(portal, [portal] { portal->change(0); });
    ASSERT_TRUE(waitFor([&] { return changes == 2; }, 5000));
    EXPECT_FALSE(status.isDarkMode());
    EXPECT_EQ(status.statusItemImageName(), "statusItem_notInMeeting");
    QMetaObject::invokeMethod(portal, [portal] { portal->change(1); });
    ASSERT_TRUE(waitFor([&] { return changes == 3; }, 5000));
    EXPECT_TRUE(appearance.isDark());

    QMetaObject::invokeMethod(
        portal, [] { QDBusConnection::disconnectFromBus("portal"); }, Qt::BlockingQueuedConnection);
    portalThread.quit();
    portalThread.wait();
}

} // namespace

#include "TrayExport_test.moc"
