/*
 * Keeps a snapshot of a QMenu tree as numbered entries and serves it to tray hosts over D-Bus. An
 * event filter on the collected menus marks the snapshot stale; collect walks the live menu, and
 * publish swaps the result in and raises the revision when something differs. Host calls answer
 * from m_published, not from the live menu, so ids, properties and revision belong together.
 * LayoutUpdated is emitted only after replaceQtExport has succeeded; collecting goes on without
 * it.
 */
#include "statusmenu/MenuExport.h"

#include "foundation/SystemLog.h"

#include <QAction>
#include <QActionGroup>
#include <QBuffer>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

namespace qv {

namespace {

constexpr const char* kMenuPath = "/MenuBar";
// Qt names the bus connection of its n-th tray icon in the process so.
constexpr const char* kTrayConnectionName = "org.kde.StatusNotifierItem-%1-%2";
constexpr int kTrayIconsLookedAt = 64;
// Deeper layouts are not asked for; it bounds a host's recursion depth too.
constexpr int kDeepest = 16;

// An action's title with QAction's mnemonic (&) as dbusmenu's (_).
QString dbusMenuLabel(const QString& text)
{
    // Only the first mnemonic mark is carried over; a later single & is dropped, and a & at the
    // very end stays as text. A literal underscore is doubled so that it is not read as a mark:
    // "&Save_as && exit" becomes "_Save__as & exit".
    QString label;
    label.reserve(text.size() + 2);
    bool mnemonicTaken = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('_')) {
            label += QStringLiteral("__");
        } else if (c == QLatin1Char('&') && i + 1 < text.size()) {
            if (text.at(i + 1) == QLatin1Char('&')) {
                label += QLatin1Char('&');
                ++i;
            } else if (!mnemonicTaken) {
                label += QLatin1Char('_');
                mnemonicTaken = true;
            }
        } else {
            label += c;
        }
    }
    return label;
}

// Picks the named properties out of a set; no names means all of them, and a name the item lacks
// is left out.
QVariantMap only(const QVariantMap& properties, const QStringList& names)
{
    if (names.isEmpty()) {
        return properties;
    }
    QVariantMap chosen;
    for (const QString& name : names) {
        const auto found = properties.constFind(name);
        if (found != properties.cend()) {
            chosen.insert(name, *found);
        }
    }
    return chosen;
}

void registerTypes()
{
    // The static runs its initialiser once, however many exports are made. QtDBus needs these
    // types registered before it can export slots that take or return them, so the constructor
    // calls this first.
    static const bool registered = [] {
        qDBusRegisterMetaType<ExportedMenuNode>();
        qDBusRegisterMetaType<ExportedMenuProperties>();
        qDBusRegisterMetaType<QList<ExportedMenuProperties>>();
        qDBusRegisterMetaType<ExportedMenuEvent>();
        qDBusRegisterMetaType<QList<ExportedMenuEvent>>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuNode& node)
{
    argument.beginStructure();
    argument << node.id << node.properties;
    // D-Bus signatures cannot be recursive, so each child travels inside a variant. The element
    // type is named up front because an empty array needs its signature too.
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const ExportedMenuNode& child : node.children) {
        argument << QDBusVariant(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuNode& node)
{
    argument.beginStructure();
    argument >> node.id >> node.properties;
    node.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // The variant holds a structure that is still marshalled; qdbus_cast runs this operator
        // again for it, one level deeper.
        node.children << qdbus_cast<ExportedMenuNode>(child.variant());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuProperties& item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuProperties& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuEvent& event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuEvent& event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

MenuExport::MenuExport(QMenu* root)
    : m_root(root)
{
    registerTypes();
    // The first snapshot is taken as revision 1 without an announcement; collecting also installs
    // the event filters that notice later changes.
    m_published = collect();
}

MenuExport::~MenuExport()
{
    for (const QPointer<QMenu>& menu : std::as_const(m_watched)) {
        if (menu) {
            menu->removeEventFilter(this);
        }
    }
}

bool MenuExport::replaceQtExport()
{
    if (m_serving || !m_root) {
        return m_serving;
    }
    // Qt registered the tray menu's own D-Bus side there: find it by its menu.
    const void* qtMenu = reinterpret_cast<const void*>(m_root->platformMenu());
    if (qtMenu == nullptr) {
        return false;
    }
    const qint64 pid = QCoreApplication::applicationPid();
    for (int n = 1; n <= kTrayIconsLookedAt; ++n) {
        // This constructor looks up an existing connection by its name and opens none.
        QDBusConnection connection(QString::fromLatin1(kTrayConnectionName).arg(pid).arg(n));
        if (!connection.isConnected()) {
            continue;
        }
        QObject* registered = connection.objectRegisteredAt(QLatin1String(kMenuPath));
        // The address tells whether this is root's menu; another tray icon of the process can have
        // an object at the same path on its own connection.
        if (registered == nullptr || static_cast<const void*>(registered) != qtMenu) {
            continue;
        }
        // A path holds one object, so Qt's has to go before this one can be registered.
        connection.unregisterObject(QLatin1String(kMenuPath));
        // Qt's side of the menu still follows every item; it announces nothing now.
        registered->blockSignals(true);
        m_serving = connection.registerObject(QLatin1String(kMenuPath), this,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                | QDBusConnection::ExportAllProperties);
        if (!m_serving) {
            systemLog(QStringLiteral("AGENT: the tray menu cannot be exported at %1 on %2")
                          .arg(QLatin1String(kMenuPath), connection.baseService()));
            // Gives Qt's object its signals and its path back, since the tray would otherwise have
            // no menu to read.
            registered->blockSignals(false);
            connection.registerObject(QLatin1String(kMenuPath), registered);
        }
        return m_serving;
    }
    return false;
}

QString MenuExport::textDirection() const
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                 : QStringLiteral("ltr");
}

bool MenuExport::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged:
        markStale();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void MenuExport::markStale()
{
    // One timer serves all changes of a turn: ten actions added in a row set the flag once and
    // lead to one publish. If a host call publishes first, the timer finds the flag cleared and
    // does nothing.
    if (m_stale) {
        return;
    }
    m_stale = true;
    QTimer::singleShot(0, this, [this] { publishPending(); });
}

void MenuExport::publishPending()
{
    if (m_stale) {
        publish();
    }
}

void MenuExport::publish()
{
    m_stale = false;
    Layout next = collect();
    // Entries compare by properties and children only, so an item hidden and shown again within
    // one turn yields an equal layout and no new revision.
    if (next == m_published) {
        return;
    }
    m_published = std::move(next);
    ++m_revision;
    // The revision counts on even while nothing is served. Parent 0 tells hosts that the whole
    // tree may have changed.
    if (m_serving) {
        Q_EMIT LayoutUpdated(m_revision, 0);
    }
}

MenuExport::Layout MenuExport::collect()
{
    Layout layout;
    if (m_root) {
        QList<QMenu*> visited;
        collectMenu(m_root, 0, layout, visited);
        layout[0].properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else {
        layout.insert(0, Entry {});
    }
    return layout;
}

void MenuExport::collectMenu(QMenu* menu, int id, Layout& layout, QList<QMenu*>& visited)
{
    visited << menu;
    watch(menu);
    QList<int> children;
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : actions) {
        const int childId = idOf(action);
        Entry child;
        child.action = action;
        child.properties = propertiesOf(action);
        QMenu* submenu = action->menu();
        // A submenu already visited is not entered again, which ends a cycle of menus; its item is
        // then exported without children.
        const bool opens = submenu && !visited.contains(submenu) && visited.size() < kDeepest;
        if (opens) {
            child.menu = submenu;
            child.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        }
        layout.insert(childId, child);
        children << childId;
        if (opens) {
            collectMenu(submenu, childId, layout, visited);
        }
    }
    // The entry is fetched after the recursion because inserting into a QHash can move its entries
    // and invalidate an earlier reference. For the root this also creates entry 0.
    Entry& entry = layout[id];
    entry.children = children;
    entry.menu = menu;
}

QVariantMap MenuExport::propertiesOf(QAction* action)
{
    // Only deviations are written: visible and enabled count as true in dbusmenu when absent. A
    // separator ends early and carries no label.
    QVariantMap properties;
    if (!action->isVisible()) {
        properties.insert(QStringLiteral("visible"), false);
    }
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return properties;
    }
    properties.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
    if (!action->isEnabled()) {
        properties.insert(QStringLiteral("enabled"), false);
    }
    if (action->isCheckable()) {
        const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
        properties.insert(
            QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
        properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (!action->icon().isNull() && action->isIconVisibleInMenu()) {
        const QByteArray png = iconData(action->icon());
        if (!png.isEmpty()) {
            properties.insert(QStringLiteral("icon-data"), png);
        }
    }
    return properties;
}

// Each collect asks for the icons again, so the PNG is kept under the icon's cache key instead of
// being encoded anew. At a device pixel ratio of 2 the side is 32 pixels.
QByteArray MenuExport::iconData(const QIcon& icon)
{
    const auto found = m_icons.constFind(icon.cacheKey());
    if (found != m_icons.cend()) {
        return *found;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    const int side = qRound(16 * qApp->devicePixelRatio());
    icon.pixmap(QSize(side, side)).save(&buffer, "PNG");
    // The icons are the few images of the menus; this keeps the cache theirs.
    if (m_icons.size() > 32) {
        m_icons.clear();
    }
    m_icons.insert(icon.cacheKey(), png);
    return png;
}

int MenuExport::idOf(QAction* action)
{
    const auto found = m_ids.constFind(action);
    if (found != m_ids.cend()) {
        return *found;
    }
    const int id = m_nextId++;
    m_ids.insert(action, id);
    // A new QAction may be allocated at a freed address; without this removal it would inherit the
    // old item's id. The numbers themselves are not reused, since m_nextId only grows, and 0 stays
    // the root's.
    connect(action, &QObject::destroyed, this, [this, action] { m_ids.remove(action); });
    return id;
}

void MenuExport::watch(QMenu* menu)
{
    for (const QPointer<QMenu>& watched : std::as_const(m_watched)) {
        if (watched == menu) {
            return;
        }
    }
    // Pointers to deleted menus are dropped here, so the list does not grow with each submenu that
    // is rebuilt.
    m_watched.removeAll(QPointer<QMenu>());
    m_watched << menu;
    menu->installEventFilter(this);
}

ExportedMenuNode MenuExport::nodeFor(int id, int depth, const QStringList& names) const
{
    ExportedMenuNode node;
    node.id = id;
    const auto found = m_published.constFind(id);
    if (found == m_published.cend()) {
        return node;
    }
    node.properties = only(found->properties, names);
    // Depth 0 gives the item alone and 1 adds its direct children, each built with depth 0.
    if (depth != 0) {
        for (int child : found->children) {
            node.children << nodeFor(child, depth - 1, names);
        }
    }
    return node;
}

uint MenuExport::GetLayout(
    int parentId, int recursionDepth, const QStringList& propertyNames, ExportedMenuNode& layout)
{
    publishPending();
    if (!m_published.contains(parentId) && calledFromDBus()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(parentId));
        return m_revision;
    }
    const int depth = recursionDepth < 0 || recursionDepth > kDeepest ? kDeepest : recursionDepth;
    layout = nodeFor(parentId, depth, propertyNames);
    return m_revision;
}

QList<ExportedMenuProperties> MenuExport::GetGroupProperties(
    const QList<int>& ids, const QStringList& propertyNames)
{
    publishPending();
    QList<ExportedMenuProperties> items;
    const QList<int> wanted = ids.isEmpty() ? m_published.keys() : ids;
    for (int id : wanted) {
        const auto found = m_published.constFind(id);
        if (found != m_published.cend()) {
            items << ExportedMenuProperties {id, only(found->properties, propertyNames)};
        }
    }
    return items;
}

QDBusVariant MenuExport::GetProperty(int id, const QString& name)
{
    publishPending();
    const QVariant value = m_published.value(id).properties.value(name);
    if (!value.isValid() && calledFromDBus()) {
        sendErrorReply(
            QDBusError::InvalidArgs, QStringLiteral("no property %1 of item %2").arg(name).arg(id));
    }
    // D-Bus cannot carry an invalid variant, so an empty text stands in.
    return QDBusVariant(value.isValid() ? value : QVariant(QString()));
}

void MenuExport::Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp)
{
    Q_UNUSED(data);
    Q_UNUSED(timestamp);
    publishPending();
    const auto found = m_published.constFind(id);
    if (found == m_published.cend()) {
        return;
    }
    if (eventId == QLatin1String("clicked")) {
        // Only an item of the menu as it is now, and after this call has
        // been answered: the command may run a dialog of its own.
        QPointer<QAction> action = found->action;
        // An item that opens a submenu is not triggered. The QPointer lets the deferred call
        // notice an action deleted in between, and the state is tested again because the action
        // may have been disabled since.
        if (action && !found->menu) {
            QTimer::singleShot(0, this, [this, action] {
                publishPending();
                if (action && action->isEnabled() && action->isVisible() && m_ids.contains(action.data())) {
                    action->activate(QAction::Trigger);
                }
            });
        }
    } else if (eventId == QLatin1String("hovered")) {
        if (found->action) {
            found->action->hover();
        }
    } else if (eventId == QLatin1String("closed")) {
        // Counterpart of AboutToShow: the host draws the menu, so QMenu does not emit the signal
        // by itself.
        if (QMenu* menu = found->menu) {
            Q_EMIT menu->aboutToHide();
        }
    }
}

QList<int> MenuExport::EventGroup(const QList<ExportedMenuEvent>& events)
{
    QList<int> idErrors;
    for (const ExportedMenuEvent& event : events) {
        if (!m_published.contains(event.id)) {
            idErrors << event.id;
        }
        Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return idErrors;
}

bool MenuExport::AboutToShow(int id)
{
    publishPending();
    // Taken after the pending publish, so changes from before this call do not make the answer
    // true.
    const uint before = m_revision;
    const auto found = m_published.constFind(id);
    if (found == m_published.cend() || !found->menu) {
        return false;
    }
    // Copied out because a slot of aboutToShow may cause a publish, which replaces m_published and
    // invalidates found.
    QPointer<QMenu> menu = found->menu;
    Q_EMIT menu->aboutToShow();
    // What showing it changed is there when the host reads the layout next.
    publish();
    return m_revision != before;
}

QList<int> MenuExport::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
{
    QList<int> updatesNeeded;
    idErrors.clear();
    for (int id : ids) {
        // The test is made anew for each id, since AboutToShow on an earlier one may have
        // published a layout without it.
        if (!m_published.contains(id)) {
            idErrors << id;
            continue;
        }
        if (AboutToShow(id)) {
            updatesNeeded << id;
        }
    }
    return updatesNeeded;
}

} // namespace qv
