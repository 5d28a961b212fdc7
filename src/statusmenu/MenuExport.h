#pragma once

#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QMenu;

namespace qv {

// One item of the exported layout, com.canonical.dbusmenu's (ia{sv}av).
struct ExportedMenuNode
{
    int id = 0;
    QVariantMap properties;
    QList<ExportedMenuNode> children;
};

// An item's properties, (ia{sv}).
struct ExportedMenuProperties
{
    int id = 0;
    QVariantMap properties;
};

// One event a host sends, (isvu).
struct ExportedMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::ExportedMenuNode)
Q_DECLARE_METATYPE(qv::ExportedMenuProperties)
Q_DECLARE_METATYPE(qv::ExportedMenuEvent)

namespace qv {

QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuNode& node);
const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuNode& node);
QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const ExportedMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, ExportedMenuEvent& event);

// The tray menu as tray hosts read it (com.canonical.dbusmenu), in place of
// Qt's own export, which announces a new layout for every item inserted or
// removed and answers every GetLayout with revision 1.
//
// Here the hosts see whole states only: a change of the menu's items (added,
// removed, retitled, hidden...) marks the export stale, and the next turn of
// the event loop publishes the menu as it then stands as one new revision
// with one LayoutUpdated, however many items changed in between. Every call
// of a host first publishes what is pending, and GetLayout answers the
// revision its layout belongs to. A click names an item of a published
// layout; one that is no longer in the menu does nothing.
class MenuExport : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    // root: the menu the tray icon carries (not owned; it outlives this object).
    explicit MenuExport(QMenu* root);
    ~MenuExport() override;

    // Serves the menu at /MenuBar of the tray icon's bus connection in place of
    // the one Qt registered there for root. False when Qt exports none (an
    // XEmbed tray, or no tray at all): Qt draws that menu itself.
    bool replaceQtExport();
    bool isServing() const { return m_serving; }

    // The revision of the last published layout (1 before any change).
    uint revision() const { return m_revision; }
    // Publishes a pending change now (nothing when none is pending).
    void publishPending();

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    uint GetLayout(
        int parentId, int recursionDepth, const QStringList& propertyNames, qv::ExportedMenuNode& layout);
    QList<qv::ExportedMenuProperties> GetGroupProperties(
        const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<qv::ExportedMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

Q_SIGNALS:
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry
    {
        QVariantMap properties;
        QList<int> children;
        QPointer<QAction> action;
        // The menu the item opens (the root's is the tray menu).
        QPointer<QMenu> menu;
        bool operator==(const Entry& other) const
        {
            return properties == other.properties && children == other.children;
        }
    };
    using Layout = QHash<int, Entry>;

    void markStale();
    // Publishes the menu as it stands when it differs from the published one.
    void publish();
    Layout collect();
    void collectMenu(QMenu* menu, int id, Layout& layout, QList<QMenu*>& visited);
    QVariantMap propertiesOf(QAction* action);
    int idOf(QAction* action);
    void watch(QMenu* menu);
    ExportedMenuNode nodeFor(int id, int depth, const QStringList& names) const;
    QByteArray iconData(const QIcon& icon);

    QPointer<QMenu> m_root;
    bool m_serving = false;
    bool m_stale = false;
    uint m_revision = 1;
    Layout m_published;
    QHash<const QAction*, int> m_ids;
    int m_nextId = 1;
    QList<QPointer<QMenu>> m_watched;
    QHash<qint64, QByteArray> m_icons;
};

} // namespace qv
