#pragma once

// A desktop's side of a tray item, for tests that read the Agent's tray item
// the way a panel does: a StatusNotifierWatcher and the portal's appearance
// setting on the session bus, a tray host that opens the item's menus over
// com.canonical.dbusmenu and reads its icon, and a way to run tests again on
// an X server and a session bus of their own (xvfb-run, dbus-run-session).

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace qv::test {

// Stands in for the desktop's watcher: one host is registered, items register.
class WatcherStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList registeredItems() const;
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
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
    explicit PortalStandIn(uint colorScheme)
        : m_colorScheme(colorScheme)
    { }

    // Sets the scheme and signals the change; call it on the object's thread.
    void change(uint scheme);

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key);

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    std::atomic<uint> m_colorScheme;
};

// Stands in for the desktop's notification server: records each Notify.
class NotificationsStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice
    {
        QString application;
        QString summary;
        QString body;
    };
    // The notices so far (from any thread).
    QList<Notice> notices() const;

public Q_SLOTS:
    uint Notify(const QString& application, uint replacesId, const QString& icon, const QString& summary,
        const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities() { return {"body"}; }
    void CloseNotification(uint) { }

private:
    mutable QMutex m_mutex;
    QList<Notice> m_notices;
};

// Serves an object on the session bus from a thread of its own, under a bus
// connection of its own: Qt asks the watcher synchronously from the main
// thread before it exports a tray item, so the object must answer from
// elsewhere. Unregistered, and the thread stopped, when it ends.
class BusStandIn
{
public:
    BusStandIn(std::unique_ptr<QObject> object, QString connectionName, const QString& path,
        const QString& service, QDBusConnection::RegisterOptions options);
    ~BusStandIn();
    BusStandIn(const BusStandIn&) = delete;
    BusStandIn& operator=(const BusStandIn&) = delete;

    bool isRegistered() const { return m_registered; }
    QObject* object() const { return m_object; }
    // Runs work on the object's thread (not waiting for it).
    void post(std::function<void()> work);

private:
    QThread m_thread;
    QObject* m_object;
    QString m_connectionName;
    bool m_registered = false;
};

// The watcher at org.kde.StatusNotifierWatcher /StatusNotifierWatcher.
std::unique_ptr<BusStandIn> startWatcherStandIn();
// The portal at org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop;
// setColorScheme changes it and signals SettingChanged.
std::unique_ptr<BusStandIn> startPortalStandIn(uint colorScheme);
void setColorScheme(BusStandIn& portal, uint colorScheme);
// The notification server at org.freedesktop.Notifications /org/freedesktop/Notifications.
std::unique_ptr<BusStandIn> startNotificationsStandIn();

// One item of an exported menu, as GetLayout answers it.
struct MenuNode
{
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;

    // The label, or "---" for a separator.
    QString label() const;
    bool enabled() const { return properties.value("enabled", true).toBool(); }
    bool visible() const { return properties.value("visible", true).toBool(); }
};

// What a tray host does: a bus connection of its own, calls that let this
// thread's event loop run while they wait (a tray item in this process can answer).
class TrayHost
{
public:
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    QDBusMessage call(const QString& service, const QString& path, const QString& interface,
        const QString& method, const QVariantList& arguments = {});
    QVariant property(
        const QString& service, const QString& path, const QString& interface, const QString& name);

    // The items registered with the watcher ("service/path" or "service").
    QStringList registeredItems();
    // Waits for the first registered item; empty when none came in time.
    QString waitForItem(int timeoutMs = 20000);

    // The item's menu after the host announced it is about to show it (and
    // each submenu before reading it, as hosts do when one opens). Failures
    // are reported to the running test.
    MenuNode openMenu(const QString& item);
    // The item's menu as it stands (what a host reads again on LayoutUpdated).
    MenuNode menu(const QString& item);

    // The item's icon as the host would draw it: the largest of its pixmaps.
    QImage icon(const QString& item);

    // The bus name, the object path and the menu's object path of an item.
    static QString itemService(const QString& item);
    static QString itemPath(const QString& item);
    QString menuPath(const QString& item);

private:
    MenuNode layout(const QString& service, const QString& menuPath);

    QString m_name;
    QDBusConnection m_bus;
};

// The LayoutUpdated signals of one exported menu as a host hears them, and
// the revision GetLayout answers.
class LayoutSignals : public QObject
{
    Q_OBJECT
public:
    LayoutSignals(const QString& service, const QString& menuPath);
    bool isListening() const { return m_listening; }
    // The revisions the signals carried, oldest first.
    QList<uint> revisions() const { return m_revisions; }
    void clear() { m_revisions.clear(); }
    // The revision of the layout GetLayout answers now; none when it fails.
    std::optional<uint> layoutRevision();

public Q_SLOTS:
    void layoutUpdated(uint revision, int parent);

private:
    QString m_service;
    QString m_path;
    bool m_listening = false;
    QList<uint> m_revisions;
};

// A tray host that keeps the menu's layout between openings, as desktop
// panels do: libdbusmenu's own client (DbusmenuClient, through Debian's
// python3-gi; support/dbusmenu_host.py) watching one exported menu. It reads
// the menu again only when the item announces a change.
class CachingTrayHost
{
public:
    CachingTrayHost(const QString& service, const QString& menuPath);
    ~CachingTrayHost();
    CachingTrayHost(const CachingTrayHost&) = delete;
    CachingTrayHost& operator=(const CachingTrayHost&) = delete;

    // Whether the client runs and has read the menu once; else why not.
    bool isReady() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    struct Opening
    {
        // The cached tree the host shows as the menu opens (it announces the
        // opening with about-to-show and does not wait for the answer).
        MenuNode shown;
        // The tree once the item has answered the announcement.
        MenuNode after;
        QString error;
    };
    // Opens the menu and its submenus, after taking in what the item
    // announced before.
    Opening open();

private:
    QJsonObject answer(int timeoutMs);

    QProcess m_process;
    QByteArray m_buffer;
    QString m_error;
};

// What a user sees of one item: its label, whether it is enabled and shown.
struct Shown
{
    QString label;
    bool enabled;
    bool visible;
    bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& shown, std::ostream* os);

// The items as shown. Qt exports hidden items as disabled too: only a shown
// item's enabled state counts (hidden ones read as enabled).
std::vector<Shown> shown(const QList<MenuNode>& nodes);

// Of the named images (looked up like the Agent's), the one that looks most
// like the image; empty when there is none.
QString closestMenuImage(const QImage& image, const QStringList& names);

// --- Running tests in a desktop session of their own --------------------------------------

// Why tests cannot run in a desktop session here (xvfb-run or
// dbus-run-session missing); empty when they can.
QString desktopSessionUnavailable();

// True inside runInDesktopSession's child.
bool insideDesktopSession();

struct DesktopSessionRun
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Runs this test program again with only the tests of the filter, on an X
// server (xvfb-run -a) and a session bus (dbus-run-session) of its own, with
// QT_QPA_PLATFORM=xcb. The run gets a process group of its own, which is
// killed when it ends or runs out of time, so no server or Agent outlives it.
DesktopSessionRun runInDesktopSession(const QString& gtestFilter, int timeoutMs = 180000);

} // namespace qv::test
