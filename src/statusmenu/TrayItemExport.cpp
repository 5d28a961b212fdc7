/*
 * Puts this object in the place of Qt's own StatusNotifierItem, on the bus connection Qt opened
 * for the tray icon. replaceQtItem has to succeed first: it finds that connection through the
 * menu, swaps the objects at the item's path and hooks up Qt's signals. From then on Activate and
 * ContextMenu calls become signals carrying the host's position, while other calls and property
 * reads go to Qt's adaptor, which still holds the item's state. Its change signals are sent out
 * again from the same path, so hosts keep hearing them.
 */
#include "statusmenu/TrayItemExport.h"

#include "foundation/SystemLog.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>
#include <QMetaMethod>
#include <QMetaProperty>

#include <array>
#include <optional>

namespace qv {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Qt's calls with this many arguments at most are forwarded.
constexpr int kMostArguments = 4;

// Recognises the adaptor by the D-Bus interface declared in its class info, so Qt's private
// adaptor class need not be named. A null item gives null, which lets the caller pass on the
// result of a path lookup unchecked.
QObject* itemAdaptorOf(QObject* item)
{
    if (item == nullptr) {
        return nullptr;
    }
    const auto adaptors = item->findChildren<QDBusAbstractAdaptor*>(Qt::FindDirectChildrenOnly);
    for (QDBusAbstractAdaptor* adaptor : adaptors) {
        const QMetaObject* meta = adaptor->metaObject();
        const int info = meta->indexOfClassInfo("D-Bus Interface");
        if (info >= 0 && qstrcmp(meta->classInfo(info).value(), kItemInterface) == 0) {
            return adaptor;
        }
    }
    return nullptr;
}

// Qt names the bus connection of its n-th tray icon in the process so, and
// registers the icon's menu at /MenuBar there.
constexpr const char* kTrayConnectionName = "org.kde.StatusNotifierItem-%1-%2";
// Bounds the search below; an icon whose number is higher is not found, and replaceQtItem then
// answers false.
constexpr int kTrayIconsLookedAt = 64;

// Tells which of the process's tray connections belongs to this menu by comparing the object at
// /MenuBar with the menu's platform object. In process 4200 the second icon's name is
// org.kde.StatusNotifierItem-4200-2. Empty when the menu is null, has no platform menu yet or is
// on none of the connections tried.
QString trayConnectionName(QMenu* trayMenu)
{
    const void* qtMenu = trayMenu ? reinterpret_cast<const void*>(trayMenu->platformMenu()) : nullptr;
    if (qtMenu == nullptr) {
        return {};
    }
    const qint64 pid = QCoreApplication::applicationPid();
    for (int n = 1; n <= kTrayIconsLookedAt; ++n) {
        const QString name = QString::fromLatin1(kTrayConnectionName).arg(pid).arg(n);
        // Looks up a connection by name and opens none; an unknown name gives a disconnected one,
        // which the next check passes over.
        const QDBusConnection connection(name);
        if (connection.isConnected()
            && static_cast<const void*>(connection.objectRegisteredAt(QStringLiteral("/MenuBar")))
                == qtMenu) {
            return name;
        }
    }
    return {};
}

// A position a host gives, as the two int32 arguments of the call.
std::optional<QPoint> positionOf(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    // The types must be exactly int, without conversion, because toInt would turn unsuitable text
    // into 0 and so into a false position.
    if (arguments.size() != 2 || arguments.at(0).metaType() != QMetaType::fromType<int>()
        || arguments.at(1).metaType() != QMetaType::fromType<int>()) {
        return std::nullopt;
    }
    return QPoint(arguments.at(0).toInt(), arguments.at(1).toInt());
}

} // namespace

TrayItemExport::TrayItemExport(QObject* parent)
    : QDBusVirtualObject(parent)
{ }

TrayItemExport::~TrayItemExport()
{
    // Unregisters only what was registered: before a successful replaceQtItem the path is still
    // held by Qt's object. Qt's item is not put back here.
    if (m_serving) {
        QDBusConnection(m_connectionName).unregisterObject(QLatin1String(kItemPath));
    }
}

// Once it has succeeded, further calls answer true and change nothing, so a different itemIsMenu
// is then ignored. After false, the item is not served from here and the call may be repeated, for
// instance when the icon had no connection yet.
bool TrayItemExport::replaceQtItem(QMenu* trayMenu, bool itemIsMenu)
{
    if (m_serving) {
        return true;
    }
    const QString connectionName = trayConnectionName(trayMenu);
    if (connectionName.isEmpty()) {
        return false;
    }
    QDBusConnection connection(connectionName);
    // Item and adaptor are fetched before anything is unregistered: afterwards the path no longer
    // leads to them, and the item is needed again if registration fails.
    QObject* item = connection.objectRegisteredAt(QLatin1String(kItemPath));
    QObject* adaptor = itemAdaptorOf(item);
    if (adaptor == nullptr) {
        return false;
    }
    // The path holds one object at a time, so Qt's must leave before this one can register.
    connection.unregisterObject(QLatin1String(kItemPath));
    if (!connection.registerVirtualObject(QLatin1String(kItemPath), this)) {
        systemLog(QStringLiteral("AGENT: the tray item cannot be served at %1 on %2")
                      .arg(QLatin1String(kItemPath), connection.baseService()));
        // Puts Qt's item back with its adaptors exported, so that the icon still answers hosts
        // without this object.
        connection.registerObject(QLatin1String(kItemPath), item, QDBusConnection::ExportAdaptors);
        return false;
    }
    m_serving = true;
    m_itemIsMenu = itemIsMenu;
    m_connectionName = connectionName;
    m_qtItem = item;
    m_qtAdaptor = adaptor;
    // Qt's object announces its changes; hosts hear them from this path.
    const QMetaObject* meta = adaptor->metaObject();
    // The slots are looked up by their signature text, so renaming them or changing their
    // parameters means changing these strings as well.
    const QMetaMethod plain = staticMetaObject.method(staticMetaObject.indexOfSlot("relaySignal()"));
    const QMetaMethod status = staticMetaObject.method(staticMetaObject.indexOfSlot("relayStatus(QString)"));
    // Starting at methodOffset leaves out inherited signals such as destroyed, which are no part
    // of the D-Bus interface.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod signal = meta->method(i);
        if (signal.methodType() != QMetaMethod::Signal) {
            continue;
        }
        // Signals are sorted by shape, not by name: those without parameters go to one slot, those
        // with a single QString to the other. Signals of another shape are not relayed.
        if (signal.parameterCount() == 0) {
            connect(adaptor, signal, this, plain);
        } else if (signal.parameterCount() == 1
            && signal.parameterMetaType(0) == QMetaType::fromType<QString>()) {
            connect(adaptor, signal, this, status);
        }
    }
    return true;
}

// Answers the XML that Qt's adaptor carries in its class info, so introspection describes the same
// interface as before the swap.
QString TrayItemExport::introspect(const QString&) const
{
    if (!m_qtAdaptor) {
        return {};
    }
    const QMetaObject* meta = m_qtAdaptor->metaObject();
    const int info = meta->indexOfClassInfo("D-Bus Introspection");
    return info >= 0 ? QString::fromUtf8(meta->classInfo(info).value()) : QString();
}

// True means that a reply has been sent from here; false leaves the message to Qt D-Bus, as for a
// foreign interface or once the adaptor is gone.
bool TrayItemExport::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage || !m_qtAdaptor) {
        return false;
    }
    const QString interface = message.interface();
    if (interface == QLatin1String(kPropertiesInterface)) {
        connection.send(answerProperties(message));
        return true;
    }
    // D-Bus allows a method call without an interface; such a call is taken as meant for the item.
    if (!interface.isEmpty() && interface != QLatin1String(kItemInterface)) {
        return false;
    }
    const QString member = message.member();
    if (member == QLatin1String("Activate") || member == QLatin1String("ContextMenu")) {
        const auto position = positionOf(message);
        if (!position) {
            connection.send(message.createErrorReply(
                QDBusError::InvalidArgs, QStringLiteral("%1 takes two int32 arguments").arg(member)));
            return true;
        }
        // The reply goes out before the signal is emitted, so the host does not wait while
        // connected slots run, which can take long if one opens a menu.
        connection.send(message.createReply());
        if (member == QLatin1String("Activate")) {
            Q_EMIT activated(*position);
        } else {
            Q_EMIT contextMenuRequested(*position);
        }
        return true;
    }
    connection.send(forwardCall(message));
    return true;
}

// Serves Get and GetAll from the properties of Qt's adaptor and refuses Set. The interface
// argument must be a string that names the item's interface or is empty.
QDBusMessage TrayItemExport::answerProperties(const QDBusMessage& message) const
{
    const QVariantList arguments = message.arguments();
    const QString member = message.member();
    const QString interface = arguments.value(0).toString();
    if (arguments.isEmpty() || arguments.at(0).metaType() != QMetaType::fromType<QString>()
        || (interface != QLatin1String(kItemInterface) && !interface.isEmpty())) {
        return message.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("no such interface"));
    }
    const QMetaObject* meta = m_qtAdaptor->metaObject();
    // Both Get and GetAll read through this, so the two agree on ItemIsMenu, the one property
    // answered from here and not by Qt.
    const auto value = [&](const QMetaProperty& property) {
        return qstrcmp(property.name(), "ItemIsMenu") == 0 ? QVariant(m_itemIsMenu)
                                                           : property.read(m_qtAdaptor.data());
    };
    if (member == QLatin1String("Get") && arguments.size() == 2) {
        const int index = meta->indexOfProperty(arguments.at(1).toString().toLatin1().constData());
        // One comparison catches two cases: an unknown name has index -1, and an inherited
        // property such as objectName lies below the offset. Neither is shown to hosts.
        if (index < meta->propertyOffset()) {
            return message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("no such property"));
        }
        // Get's reply type is a D-Bus variant, so the value is wrapped; sent bare, it would go out
        // with its own type and not match the signature.
        return message.createReply(QVariant::fromValue(QDBusVariant(value(meta->property(index)))));
    }
    if (member == QLatin1String("GetAll") && arguments.size() == 1) {
        QVariantMap all;
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            all.insert(QString::fromLatin1(meta->property(i).name()), value(meta->property(i)));
        }
        return message.createReply(QVariant(all));
    }
    if (member == QLatin1String("Set")) {
        return message.createErrorReply(
            QDBusError::PropertyReadOnly, QStringLiteral("the item's properties are read-only"));
    }
    return message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method"));
}

// Calls the first slot of Qt's adaptor that has the name, the number of arguments and types the
// arguments convert to. Slots that return a value are passed over, since the reply sent here is
// empty. With no match the host gets UnknownMethod.
QDBusMessage TrayItemExport::forwardCall(const QDBusMessage& message)
{
    const QByteArray name = message.member().toLatin1();
    QVariantList arguments = message.arguments();
    const QMetaObject* meta = m_qtAdaptor->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Slot || method.name() != name
            || method.parameterCount() != arguments.size() || arguments.size() > kMostArguments
            || method.returnMetaType() != QMetaType::fromType<void>()) {
            continue;
        }
        bool fits = true;
        for (int n = 0; n < arguments.size() && fits; ++n) {
            // An argument of another type is converted in place, so an unsigned integer is
            // accepted where the slot takes an int.
            fits = arguments[n].metaType() == method.parameterMetaType(n)
                || arguments[n].convert(method.parameterMetaType(n));
        }
        if (!fits) {
            continue;
        }
        // Entries past the given arguments stay default-constructed, which invoke takes as absent;
        // this is why four can be passed whatever the count.
        std::array<QGenericArgument, kMostArguments> given;
        for (int n = 0; n < arguments.size(); ++n) {
            given[static_cast<size_t>(n)]
                = QGenericArgument(method.parameterTypeName(n).constData(), arguments[n].constData());
        }
        // With a direct connection the slot runs inside invoke instead of being queued, so the
        // reply is made after it.
        method.invoke(m_qtAdaptor.data(), Qt::DirectConnection, given[0], given[1], given[2], given[3]);
        return message.createReply();
    }
    return message.createErrorReply(
        QDBusError::UnknownMethod, QStringLiteral("no method %1 with these arguments").arg(message.member()));
}

// Finds the name to send from the index of the signal that triggered the slot, so one slot serves
// all signals without parameters: the adaptor's NewIcon goes out as NewIcon. Called directly,
// without a sender, it does nothing.
void TrayItemExport::relaySignal()
{
    const QObject* from = sender();
    if (from == nullptr || senderSignalIndex() < 0) {
        return;
    }
    send(QString::fromLatin1(from->metaObject()->method(senderSignalIndex()).name()), {});
}

void TrayItemExport::relayStatus(const QString& status)
{
    const QObject* from = sender();
    if (from == nullptr || senderSignalIndex() < 0) {
        return;
    }
    send(QString::fromLatin1(from->metaObject()->method(senderSignalIndex()).name()), {status});
}

// Sends from the connection that Qt registered the icon on, with the item's path and interface, so
// that hosts match the signal to the item they already know.
void TrayItemExport::send(const QString& name, const QVariantList& arguments)
{
    QDBusMessage signal
        = QDBusMessage::createSignal(QLatin1String(kItemPath), QLatin1String(kItemInterface), name);
    signal.setArguments(arguments);
    QDBusConnection(m_connectionName).send(signal);
}

} // namespace qv
