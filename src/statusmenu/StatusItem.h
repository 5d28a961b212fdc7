#pragma once

#include "statusmenu/TrayMenu.h"

#include <QIcon>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QPoint;
class QSystemTrayIcon;

namespace qv {

class AppearanceMonitor;
class MenuExport;
class MenuModel;
class StatusMenu;
class TrayItemExport;

// The Agent's tray icon: its image for the appearance and meeting state, the
// menu it carries and its tooltip. QAgent calls it at each refresh point:
//
//   start-up                    setupUI()
//   setInMeeting: (and losing   attachCurrentMenu(), then updateMenuImages()
//   the app link)
//   setHasAgendaTimes:usesNotifications:, setIsLoggedIn:   attachCurrentMenu()
//   handshake                   refreshUpcomingMeetings()
//   upload progress, job list changes   updateToolTip()
//
// While the not-in-meeting menu is the current one, the upcoming meetings are
// asked of the main app when it becomes current, at each handshake and every
// kUpcomingMeetingsRefresh, so that a host that sizes the menu from its
// cached layout finds the next meeting already there.
//
// Appearance changes arrive by themselves (darkModeChanged, images on the
// next event-loop turn).
class StatusItem
{
public:
    static constexpr std::chrono::seconds kUpcomingMeetingsRefresh {60};

    StatusItem(MenuModel& model, StatusMenu& menu, AppearanceMonitor& appearance);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // Follows the appearance, creates the tray icon with its image, tooltip
    // and the current menu, and shows it; on X11 and Wayland, tells the user
    // once when kTrayCheckDelay later no tray host can show it
    // (TrayAvailability.h). Once only.
    void setupUI();

    // The image for the current appearance and meeting state, looked up by name each time.
    QIcon statusItemImage() const;
    QString statusItemImageName() const;
    bool isDarkMode() const;
    // "dark" or "light": in automatic mode what the tray host tells of its
    // colours, else (and in the fixed modes) the appearance setting's answer.
    QString appearanceName() const;
    void updateMenuImages();
    // The appearance changed: the images follow on the next event-loop turn.
    void darkModeChanged();

    // Shows the items of the menu currentMenu() chooses in the tray's menu.
    void attachCurrentMenu();
    // Asks the main app for the upcoming meetings when the not-in-meeting
    // menu is the current one.
    void refreshUpcomingMeetings();
    // What a click on the icon does (the host's activation): the tray's menu
    // opens there, as a right-click opens it. On native Wayland a client
    // cannot place a window at the icon (Qt would show the menu as a window
    // of its own): the host opens the exported menu instead (TrayItemExport's
    // ItemIsMenu), and this opens nothing.
    void openMenuAt(const QPoint& position);
    // Whether the Agent runs as a native Wayland client (not under XWayland).
    static bool isNativeWayland();
    // Gives the menu Qt draws, and its submenus, the panel's colours
    // (trayMenuPalette with isDarkMode() and the tray's foreground).
    void applyMenuColours();
    // The one menu the tray icon carries.
    QMenu* trayMenu() const { return m_trayMenu.menu(); }
    // The status menu whose items it shows.
    QMenu* shownMenu() const { return m_trayMenu.source(); }
    // The upload state and time left while an upload runs.
    void updateToolTip();

    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    // The tray menu's export to tray hosts (null before setupUI).
    MenuExport* menuExport() const { return m_export.get(); }
    // The tray item's side that hosts call (null before setupUI).
    TrayItemExport* itemExport() const { return m_itemExport.get(); }

private:
    MenuModel& m_model;
    StatusMenu& m_menu;
    AppearanceMonitor& m_appearance;
    TrayMenu m_trayMenu;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<MenuExport> m_export;
    std::unique_ptr<TrayItemExport> m_itemExport;
    bool m_toldOfWaylandActivation = false;
    QTimer m_meetingsRefresh;
};

} // namespace qv
