#include "support/TrayHost.h"

#include "statusmenu/MenuImages.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

namespace qv::test {

namespace {

constexpr const char* kDesktopSessionVariable = "QV_DESKTOP_SESSION_CHILD";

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

// Mean difference per channel of two images of one size, 0..255.
double difference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column) {
            sum += std::abs(qRed(p[column]) - qRed(q[column]))
                + std::abs(qGreen(p[column]) - qGreen(q[column]))
                + std::abs(qBlue(p[column]) - qBlue(q[column]))
                + std::abs(qAlpha(p[column]) - qAlpha(q[column]));
        }
    }
    return sum / (4.0 * x.width() * x.height());
}

} // namespace

// --- Stand-ins ---------------------------------------------------------------------------------

QStringList WatcherStandIn::registeredItems() const
{
    QMutexLocker lock(&m_mutex);
    return m_items;
}

void WatcherStandIn::RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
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

QDBusVariant PortalStandIn::Read(const QString& group, const QString& key)
{
    if (group != "org.freedesktop.appearance" || key != "color-scheme") {
        return QDBusVariant(QString());
    }
    // Older portals wrap the value twice; the Agent reads both forms.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(m_colorScheme.load())));
}

void PortalStandIn::change(uint scheme)
{
    m_colorScheme = scheme;
    Q_EMIT SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(scheme));
}

BusStandIn::BusStandIn(std::unique_ptr<QObject> object, QString connectionName, const QString& path,
    const QString& service, QDBusConnection::RegisterOptions options)
    : m_object(object.release())
    , m_connectionName(std::move(connectionName))
{
    m_object->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_object, &QObject::deleteLater);
    m_thread.start();
    // Registered from the object's own thread, where its D-Bus glue must live.
    QMetaObject::invokeMethod(
        m_object,
        [&] {
            QDBusConnection bus
                = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
            m_registered = bus.registerObject(path, m_object, options) && bus.registerService(service);
        },
        Qt::BlockingQueuedConnection);
}

BusStandIn::~BusStandIn()
{
    const QString name = m_connectionName;
    QMetaObject::invokeMethod(
        m_object, [name] { QDBusConnection::disconnectFromBus(name); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void BusStandIn::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_object, std::move(work));
}

std::unique_ptr<BusStandIn> startWatcherStandIn()
{
    return std::make_unique<BusStandIn>(std::make_unique<WatcherStandIn>(),
        QStringLiteral("watcher-stand-in"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.kde.StatusNotifierWatcher"),
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
            | QDBusConnection::ExportAllProperties);
}

std::unique_ptr<BusStandIn> startPortalStandIn(uint colorScheme)
{
    return std::make_unique<BusStandIn>(std::make_unique<PortalStandIn>(colorScheme),
        QStringLiteral("portal-stand-in"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
}

QList<NotificationsStandIn::Notice> NotificationsStandIn::notices() const
{
    QMutexLocker lock(&m_mutex);
    return m_notices;
}

uint NotificationsStandIn::Notify(const QString& application, uint, const QString&, const QString& summary,
    const QString& body, const QStringList&, const QVariantMap&, int)
{
    QMutexLocker lock(&m_mutex);
    m_notices << Notice {application, summary, body};
    return static_cast<uint>(m_notices.size());
}

std::unique_ptr<BusStandIn> startNotificationsStandIn()
{
    return std::make_unique<BusStandIn>(std::make_unique<NotificationsStandIn>(),
        QStringLiteral("notifications-stand-in"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QDBusConnection::ExportAllSlots);
}

void setColorScheme(BusStandIn& portal, uint colorScheme)
{
    auto* standIn = qobject_cast<PortalStandIn*>(portal.object());
    ASSERT_NE(standIn, nullptr);
    portal.post([standIn, colorScheme] { standIn->change(colorScheme); });
}

// --- The tray host ---------------------------------------------------------------------------

QString MenuNode::label() const
{
    if (properties.value("type").toString() == "separator") {
        return QStringLiteral("---");
    }
    return properties.value("label").toString();
}

TrayHost::TrayHost()
    : m_name(QStringLiteral("tray-host"))
    , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name))
{ }

TrayHost::~TrayHost()
{
    QDBusConnection::disconnectFromBus(m_name);
}

QDBusMessage TrayHost::call(const QString& service, const QString& path, const QString& interface,
    const QString& method, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return m_bus.call(message, QDBus::BlockWithGui, 10000);
}

QVariant TrayHost::property(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    const QDBusMessage reply
        = call(service, path, "org.freedesktop.DBus.Properties", "Get", {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QStringList TrayHost::registeredItems()
{
    return property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        .toStringList();
}

QString TrayHost::waitForItem(int timeoutMs)
{
    QStringList items;
    waitFor([&] { return !(items = registeredItems()).isEmpty(); }, timeoutMs);
    return items.value(0);
}

QString TrayHost::itemService(const QString& item)
{
    return item.section('/', 0, 0);
}

QString TrayHost::itemPath(const QString& item)
{
    return item.contains('/') ? "/" + item.section('/', 1) : QStringLiteral("/StatusNotifierItem");
}

QString TrayHost::menuPath(const QString& item)
{
    const QString path = property(itemService(item), itemPath(item), "org.kde.StatusNotifierItem", "Menu")
                             .value<QDBusObjectPath>()
                             .path();
    EXPECT_FALSE(path.isEmpty()) << "the item exports no menu";
    return path;
}

MenuNode TrayHost::openMenu(const QString& item)
{
    const QString service = itemService(item);
    const QString path = menuPath(item);
    if (path.isEmpty()) {
        return {};
    }
    call(service, path, "com.canonical.dbusmenu", "AboutToShow", {0});
    MenuNode root = layout(service, path);
    for (const MenuNode& child : root.children) {
        if (child.properties.value("children-display").toString() == "submenu") {
            call(service, path, "com.canonical.dbusmenu", "AboutToShow", {child.id});
        }
    }
    return layout(service, path);
}

MenuNode TrayHost::menu(const QString& item)
{
    const QString path = menuPath(item);
    return path.isEmpty() ? MenuNode {} : layout(itemService(item), path);
}

MenuNode TrayHost::layout(const QString& service, const QString& menuPath)
{
    const QDBusMessage reply
        = call(service, menuPath, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        return {};
    }
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
}

LayoutSignals::LayoutSignals(const QString& service, const QString& menuPath)
    : m_service(service)
    , m_path(menuPath)
{
    m_listening = QDBusConnection::sessionBus().connect(
        service, menuPath, "com.canonical.dbusmenu", "LayoutUpdated", this, SLOT(layoutUpdated(uint, int)));
}

void LayoutSignals::layoutUpdated(uint revision, int)
{
    m_revisions << revision;
}

std::optional<uint> LayoutSignals::layoutRevision()
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(m_service, m_path, "com.canonical.dbusmenu", "GetLayout");
    message.setArguments({0, -1, QStringList()});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().first().toUInt();
}

QImage TrayHost::icon(const QString& item)
{
    // IconPixmap: a(iiay), each pixmap ARGB32 in network byte order.
    const QVariant pixmaps
        = property(itemService(item), itemPath(item), "org.kde.StatusNotifierItem", "IconPixmap");
    if (!pixmaps.canConvert<QDBusArgument>()) {
        return {};
    }
    const auto argument = pixmaps.value<QDBusArgument>();
    QImage largest;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray data;
        argument.beginStructure();
        argument >> width >> height >> data;
        argument.endStructure();
        if (width <= 0 || height <= 0 || data.size() != qsizetype(width) * height * 4
            || width <= largest.width()) {
            continue;
        }
        QImage image(width, height, QImage::Format_ARGB32);
        for (int row = 0; row < height; ++row) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(row));
            for (int column = 0; column < width; ++column) {
                line[column]
                    = qFromBigEndian<quint32>(data.constData() + 4 * (qsizetype(row) * width + column));
            }
        }
        largest = image;
    }
    argument.endArray();
    return largest;
}

namespace {

MenuNode nodeFromJson(const QJsonObject& object)
{
    MenuNode node;
    node.id = object.value("id").toInt();
    QVariantMap properties = object.toVariantMap();
    properties.remove("id");
    properties.remove("children");
    node.properties = properties;
    const QJsonArray children = object.value("children").toArray();
    for (const QJsonValue& child : children) {
        node.children << nodeFromJson(child.toObject());
    }
    return node;
}

} // namespace

CachingTrayHost::CachingTrayHost(const QString& service, const QString& menuPath)
{
    // Debian's Python, where python3-gi and the GObject bindings of libdbusmenu are.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(
        "/usr/bin/python3", {QStringLiteral(QV_TESTS_DIR) + "/support/dbusmenu_host.py", service, menuPath});
    if (!m_process.waitForStarted(10000)) {
        m_error = "cannot start /usr/bin/python3: " + m_process.errorString();
        return;
    }
    const QJsonObject ready = answer(20000);
    if (!ready.value("ready").toBool()) {
        m_error = "libdbusmenu's client did not come up (needs python3-gi and "
                  "gir1.2-dbusmenu-glib-0.4): "
            + QString::fromUtf8(QJsonDocument(ready).toJson(QJsonDocument::Compact));
    }
}

CachingTrayHost::~CachingTrayHost()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.write("quit\n");
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QJsonObject CachingTrayHost::answer(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!m_buffer.contains('\n') && timer.elapsed() < timeoutMs
        && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(100);
        m_buffer += m_process.readAllStandardOutput();
    }
    const qsizetype end = m_buffer.indexOf('\n');
    if (end < 0) {
        return {{"error", "no answer from the client"}};
    }
    const QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    return QJsonDocument::fromJson(line).object();
}

CachingTrayHost::Opening CachingTrayHost::open()
{
    Opening opening;
    if (!isReady()) {
        opening.error = m_error;
        return opening;
    }
    m_process.write("open\n");
    const QJsonObject reply = answer(20000);
    opening.error = reply.value("error").toString();
    opening.shown = nodeFromJson(reply.value("shown").toObject());
    opening.after = nodeFromJson(reply.value("after").toObject());
    return opening;
}

void PrintTo(const Shown& s, std::ostream* os)
{
    *os << '{' << s.label.toStdString() << (s.enabled ? " enabled" : " disabled")
        << (s.visible ? "" : " hidden") << '}';
}

std::vector<Shown> shown(const QList<MenuNode>& nodes)
{
    std::vector<Shown> result;
    for (const MenuNode& node : nodes) {
        const bool counts = node.label() != "---" && node.visible();
        result.push_back({node.label(), counts ? node.enabled() : true, node.visible()});
    }
    return result;
}

QString closestMenuImage(const QImage& image, const QStringList& names)
{
    if (image.isNull()) {
        return {};
    }
    QString best;
    double bestDifference = std::numeric_limits<double>::max();
    for (const QString& name : names) {
        const QImage candidate = menuImageNamed(name)
                                     .pixmap(image.size(), 1.0)
                                     .toImage()
                                     .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const double d = difference(image, candidate);
        if (d < bestDifference) {
            bestDifference = d;
            best = name;
        }
    }
    return best;
}

// --- Desktop sessions --------------------------------------------------------------------------

QString desktopSessionUnavailable()
{
    for (const char* program : {"xvfb-run", "dbus-run-session", "Xvfb"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            return QStringLiteral("needs %1").arg(QString::fromLatin1(program));
        }
    }
    return {};
}

bool insideDesktopSession()
{
    return qEnvironmentVariableIsSet(kDesktopSessionVariable);
}

DesktopSessionRun runInDesktopSession(const QString& gtestFilter, int timeoutMs)
{
    DesktopSessionRun run;
    // xvfb-run -a looks for a free display from its start number on; runs that
    // start together from one number can pick the same one, so each starts
    // from its own and tries again when its server could not start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int startDisplay = 100 + static_cast<int>((::getpid() * 7 + attempt * 131) % 4000);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kDesktopSessionVariable, "1");
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.setChildProcessModifier([] { ::setpgid(0, 0); });
        child.start(QStandardPaths::findExecutable("xvfb-run"),
            {"-a", "-n", QString::number(startDisplay), QStandardPaths::findExecutable("dbus-run-session"),
                "--", QCoreApplication::applicationFilePath(), "--gtest_filter=" + gtestFilter});
        if (!child.waitForStarted(10000)) {
            run.output = child.errorString();
            return run;
        }
        const auto group = static_cast<pid_t>(child.processId());
        run.finished = child.waitForFinished(timeoutMs);
        run.output = QString::fromUtf8(child.readAll());
        // Whatever is left of the session (the X server, the bus, an Agent) ends with it.
        ::kill(-group, run.finished ? SIGKILL : SIGTERM);
        if (!run.finished) {
            child.waitForFinished(3000);
            ::kill(-group, SIGKILL);
            child.waitForFinished(3000);
            run.output += QString::fromUtf8(child.readAll()) + "\n(the desktop session ran out of time)";
            return run;
        }
        run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        if (!run.output.contains("Xvfb failed to start")) {
            return run;
        }
    }
    return run;
}

} // namespace qv::test
