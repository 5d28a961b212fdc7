#include "statusmenu/StatusItem.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/AppearanceMonitor.h"
#include "statusmenu/MenuExport.h"
#include "statusmenu/MenuImages.h"
#include "statusmenu/MenuModel.h"
#include "statusmenu/MenuRules.h"
#include "statusmenu/StatusMenu.h"
#include "statusmenu/TrayAvailability.h"
#include "statusmenu/TrayHostColours.h"
#include "statusmenu/TrayItemExport.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace qv {

StatusItem::StatusItem(MenuModel& model, StatusMenu& menu, AppearanceMonitor& appearance)
    : m_model(model)
    , m_menu(menu)
    , m_appearance(appearance)
{
    m_meetingsRefresh.setInterval(kUpcomingMeetingsRefresh);
    m_meetingsRefresh.callOnTimeout([this] { refreshUpcomingMeetings(); });
    QMenu* tray = m_trayMenu.menu();
    // Opening the tray's menu validates the items of the menu it shows.
    QObject::connect(tray, &QMenu::aboutToShow, tray, [this] {
        applyMenuColours();
        if (QMenu* shown = m_trayMenu.source()) {
            m_menu.menuWillOpen(shown);
            m_menu.validateMenu(shown);
        }
    });
    QObject::connect(tray, &QMenu::aboutToHide, tray, [this] {
        if (QMenu* shown = m_trayMenu.source()) {
            m_menu.menuDidClose(shown);
        }
    });
}

StatusItem::~StatusItem() = default;

void StatusItem::setupUI()
{
    if (m_statusItem) {
        return;
    }
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    QObject::connect(m_statusItem.get(), &QSystemTrayIcon::activated, m_statusItem.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
            // Only the XEmbed tray's click comes here (an X11 window of this
            // process under the pointer); D-Bus hosts give their position.
            if (reason == QSystemTrayIcon::Trigger) {
                openMenuAt(QCursor::pos());
            }
        });
    QObject::connect(&m_appearance, &AppearanceMonitor::appearanceChanged, m_statusItem.get(),
        [this] { darkModeChanged(); });
    m_appearance.start();
    m_statusItem->setIcon(statusItemImage());
    updateToolTip();
    attachCurrentMenu();
    m_statusItem->setContextMenu(m_trayMenu.menu());
    m_statusItem->show();
    // Hosts' clicks arrive with their position; on native Wayland hosts show
    // the exported menu on a left-click too. Hosts read the item as soon as
    // it is registered: it is replaced first.
    m_itemExport = std::make_unique<TrayItemExport>();
    m_itemExport->replaceQtItem(m_trayMenu.menu(), isNativeWayland());
    QObject::connect(m_itemExport.get(), &TrayItemExport::activated, m_itemExport.get(),
        [this](const QPoint& position) { openMenuAt(position); });
    QObject::connect(m_itemExport.get(), &TrayItemExport::contextMenuRequested, m_itemExport.get(),
        [this](const QPoint& position) { openMenuAt(position); });
    // Tray hosts read the menu from this export, a whole state at a time.
    m_export = std::make_unique<MenuExport>(m_trayMenu.menu());
    m_export->replaceQtExport();
    // On a desktop that shows no tray icons the user hears of it, once.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))) {
        QTimer::singleShot(kTrayCheckDelay, m_statusItem.get(), [] {
            const QString why = trayUnavailable();
            if (!why.isEmpty()) {
                tellNoTrayAvailable(why);
            }
        });
    }
}

QString StatusItem::statusItemImageName() const
{
    return qv::statusItemImageName(isDarkMode(), m_model.isInMeeting());
}

QIcon StatusItem::statusItemImage() const
{
    return menuImageNamed(statusItemImageName());
}

QString StatusItem::appearanceName() const
{
    // In automatic mode the tray's own colours, where its host publishes
    // them, describe the panel better than the desktop's preference does.
    if (m_appearance.mode() == AppearanceMonitor::Mode::Auto) {
        if (const auto foreground = trayHostForeground()) {
            return QLatin1String(isDarkPanelForeground(*foreground)
                    ? AppearanceMonitor::kDarkAppearanceName
                    : AppearanceMonitor::kLightAppearanceName);
        }
    }
    return m_appearance.appearanceName();
}

bool StatusItem::isDarkMode() const
{
    const QString name = appearanceName();
    // Asked at every redraw of the icon: a line for debugging.
    systemLog(LogLevel::Debug,
        operationText(
            "QAgent", "isDarkMode", QStringLiteral("AGENT: %s isDarkMode appearanceName %@"), {name}));
    return name == QLatin1String(AppearanceMonitor::kDarkAppearanceName);
}

void StatusItem::updateMenuImages()
{
    // The tray draws one image; highlighting changes only its background.
    if (m_statusItem) {
        m_statusItem->setIcon(statusItemImage());
    }
}

void StatusItem::darkModeChanged()
{
    systemLog(operationText("QAgent", "darkModeChanged:", QStringLiteral("AGENT: %s")));
    if (!m_statusItem) {
        return;
    }
    QTimer::singleShot(0, m_statusItem.get(), [this] { updateMenuImages(); });
}

void StatusItem::attachCurrentMenu()
{
    // The tray carries one menu for good; it takes the current menu's items.
    QMenu* current = m_menu.currentMenu();
    const bool becameCurrent = current != m_trayMenu.source();
    m_trayMenu.show(current);
    if (current != m_menu.notInMeetingMenu()) {
        m_meetingsRefresh.stop();
        return;
    }
    if (becameCurrent) {
        refreshUpcomingMeetings();
    }
    if (!m_meetingsRefresh.isActive()) {
        m_meetingsRefresh.start();
    }
}

void StatusItem::refreshUpcomingMeetings()
{
    if (m_trayMenu.source() != nullptr && m_trayMenu.source() == m_menu.notInMeetingMenu()) {
        m_menu.requestUpcomingMeetings();
    }
}

void StatusItem::openMenuAt(const QPoint& position)
{
    if (isNativeWayland()) {
        if (!m_toldOfWaylandActivation) {
            m_toldOfWaylandActivation = true;
            systemLog(QStringLiteral("AGENT: the tray host asked to open the menu at %1,%2; on Wayland "
                                     "the host opens the menu itself (a right-click on the icon)")
                          .arg(position.x())
                          .arg(position.y()));
        }
        return;
    }
    QMenu* menu = m_trayMenu.menu();
    if (!menu->isVisible()) {
        menu->popup(position);
    }
}

bool StatusItem::isNativeWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void StatusItem::applyMenuColours()
{
    const QPalette palette
        = trayMenuPalette(QApplication::palette("QMenu"), isDarkMode(), trayHostForeground());
    QList<QMenu*> menus {m_trayMenu.menu()};
    // Submenus are windows of their own, each visited once, a bounded number.
    for (qsizetype i = 0; i < menus.size() && i < 64; ++i) {
        menus.at(i)->setPalette(palette);
        const auto actions = menus.at(i)->actions();
        for (QAction* action : actions) {
            if (QMenu* submenu = action->menu(); submenu != nullptr && !menus.contains(submenu)) {
                menus << submenu;
            }
        }
    }
}

void StatusItem::updateToolTip()
{
    if (!m_statusItem) {
        return;
    }
    const bool uploading = m_model.isUploading();
    m_statusItem->setToolTip(
        statusToolTip(uploading, uploading ? m_model.uploadTimeLeftString() : QString()));
}

} // namespace qv
