#pragma once

#include "statusmenu/ConfirmationAlert.h"
#include "statusmenu/MenuCommand.h"
#include "statusmenu/MenuModel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QWidgetAction;

namespace qv {

class QMenuView;
class UserDefaults;

// The status item's three menus and what they show and do. The menus are
// built on the first currentMenu() and kept for the life of the object; later
// changes retitle, hide and re-image the same items. Contents are brought up
// to date each time a menu or submenu is about to show (validateMenuItem);
// commands go to the main app through the model's app().
//
// Menu item tags (in the in-meeting menu only).
inline constexpr int kNotificationsMenuItemTag = 1;
inline constexpr int kStartNextAgendaMenuItemTag = 2;
inline constexpr int kNextAgendaMenuItemTag = 3;

class StatusMenu
{
public:
    // mainAppCommand: the setting app.main_app_command, started detached
    // without a shell when a launch command finds no main app connected.
    StatusMenu(MenuModel& model, UserDefaults& defaults, QString mainAppCommand);
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    // Builds the menus not built yet, brings the agenda items' visibility up
    // to date and answers the menu the status item is to carry (the caller
    // attaches it).
    QMenu* currentMenu();

    // Validation of one item with a command: refreshes what it shows and
    // answers whether it is enabled.
    bool validateMenuItem(QAction* item);
    // Validates every item of a menu that is about to show (enabling them);
    // connected to each menu's aboutToShow.
    void validateMenu(QMenu* menu);
    void menuWillOpen(QMenu* menu);
    void menuDidClose(QMenu* menu);

    // Brings every title that follows the Agent's state up to date: storage,
    // next meeting, agenda point and upload item. Called whenever that state
    // changes, so that a tray host that reads the exported menu before it
    // opens it (and sizes it then) finds the titles current; validation
    // refreshes them again when a menu is about to show.
    void updateTitles();
    void updateUpcomingMeetingMenu();
    void updateAgendaPointField();
    void updateUploadingMenuItem();
    void updateStorageItems();
    // Asks the main app for the upcoming meetings; the answer replaces the
    // list and the next-meeting item. One request at a time: another waits
    // for its answer, or for kMeetingsAnswerWait without one.
    void requestUpcomingMeetings();
    static constexpr int kMeetingsAnswerWaitMs = 10000;
    // Another main app is linked: a request made of the one before is
    // answered never, and waits no more.
    void mainAppChanged() { m_meetingsRequest.invalidate(); }
    // The first upcoming meeting, or none.
    std::optional<QVariantMap> nextMeeting() const;

    // The commands; each is what choosing its item does. The launch commands
    // without a main app keep themselves as the post-launch command and start
    // the main app.
    void actionItem();
    void screenNote();
    void notes();
    void startNextAgendaItem();
    void disableNotifications();
    void stopMeeting();
    void openNextMeeting();
    void startNextMeeting();
    void createNewMeeting();
    void quitQuorvandel();
    void noOp();
    void perform(MenuCommand command);

    // The confirmation before ending a meeting; the default shows a QMessageBox.
    void setAlertRunner(AlertRunner runner);

    // The menus and the items that change (null until the first currentMenu()).
    QMenu* notLoggedInMenu() const { return m_notLoggedInMenu.get(); }
    QMenu* inMeetingMenu() const { return m_inMeetingMenu.get(); }
    QMenu* notInMeetingMenu() const { return m_notInMeetingMenu.get(); }
    QMenu* settingsMenu() const { return m_settingsMenu.get(); }
    QAction* userUsageMenuItem() const { return m_userUsageMenuItem; }
    QAction* userUsageMenuItem1() const { return m_userUsageMenuItem1; }
    QWidgetAction* nextMeetingMenuItem() const { return m_nextMeetingMenuItem; }
    QAction* uploadingMenuItem() const { return m_uploadingMenuItem; }
    QMenuView* nextMeetingMenuView() const { return m_nextMeetingMenuView; }
    QAction* itemWithTag(QMenu* menu, int tag) const;
    // The command an item carries (None for headings and "Help Center").
    MenuCommand commandOf(const QAction* item) const;

private:
    struct ItemInfo
    {
        MenuCommand command = MenuCommand::None;
        int tag = 0;
    };

    std::unique_ptr<QMenu> makeMenu(const QString& title);
    QAction* addItem(QMenu* menu, const QString& title, MenuCommand command, int tag = 0);
    void addHeading(QMenu* menu, const QString& title, int tag = 0);
    void buildNotLoggedInMenu();
    void buildInMeetingMenu();
    void buildNotInMeetingMenu();
    void addStorageHelpQuit(QMenu* menu, QAction** storageItem);
    void updateAgendaVisibility();
    void launchMainAppFor(MenuCommand command);
    QString describeItem(const QAction* item) const;

    MenuModel& m_model;
    UserDefaults& m_defaults;
    QString m_mainAppCommand;
    AlertRunner m_alertRunner;
    // Replies of the main app may come after this object is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::unique_ptr<QMenu> m_notLoggedInMenu;
    std::unique_ptr<QMenu> m_inMeetingMenu;
    std::unique_ptr<QMenu> m_notInMeetingMenu;
    std::unique_ptr<QMenu> m_settingsMenu;
    QHash<const QAction*, ItemInfo> m_items;
    // Since when a request for the upcoming meetings waits for its answer.
    QElapsedTimer m_meetingsRequest;

    QAction* m_userUsageMenuItem = nullptr;
    QAction* m_userUsageMenuItem1 = nullptr;
    QWidgetAction* m_nextMeetingMenuItem = nullptr;
    QAction* m_uploadingMenuItem = nullptr;
    QMenuView* m_nextMeetingMenuView = nullptr;
};

} // namespace qv
