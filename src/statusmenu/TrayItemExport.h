#pragma once

#include <QDBusVirtualObject>
#include <QPoint>
#include <QPointer>
#include <QString>

class QMenu;

namespace qv {

// The tray item as tray hosts call it (org.kde.StatusNotifierItem at
// /StatusNotifierItem), in place of Qt's own object there, which drops the
// position a host gives with Activate(x, y) and ContextMenu(x, y) and always
// answers ItemIsMenu false.
//
// Everything else (the icon, the tooltip, the title, their change signals,
// scrolling, activation tokens) is still Qt's: property reads and those calls
// go to Qt's object, and its signals are sent from this path.
//
// With itemIsMenu set (on native Wayland, where a client cannot place a
// window of its own at the icon), ItemIsMenu answers true: hosts then open
// the exported menu (MenuExport) on a left-click too, as a popup of their own
// panel anchored to the icon and drawn in its theme.
class TrayItemExport : public QDBusVirtualObject
{
    Q_OBJECT
public:
    explicit TrayItemExport(QObject* parent = nullptr);
    ~TrayItemExport() override;

    // Serves the item in place of Qt's object for the tray icon carrying
    // trayMenu, on that icon's bus connection. False when Qt registered none
    // (an XEmbed tray, or no tray at all); Qt's object then stays. Called
    // right after the icon is shown, before hosts ask the item anything (a
    // host reads ItemIsMenu once).
    bool replaceQtItem(QMenu* trayMenu, bool itemIsMenu);
    bool isServing() const { return m_serving; }
    bool itemIsMenu() const { return m_itemIsMenu; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

Q_SIGNALS:
    // A host's Activate(x, y) (a left-click on the icon) or ContextMenu(x,
    // y), with the position it gives, in screen coordinates.
    void activated(const QPoint& position);
    void contextMenuRequested(const QPoint& position);

private Q_SLOTS:
    void relaySignal();
    void relayStatus(const QString& status);

private:
    QDBusMessage answerProperties(const QDBusMessage& message) const;
    QDBusMessage forwardCall(const QDBusMessage& message);
    void send(const QString& name, const QVariantList& arguments);

    bool m_serving = false;
    bool m_itemIsMenu = false;
    QString m_connectionName;
    // Qt's object and its adaptor for the interface (owned by Qt).
    QPointer<QObject> m_qtItem;
    QPointer<QObject> m_qtAdaptor;
};

} // namespace qv
