#include "statusmenu/StatusMenu.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "helpers/StringAdditions.h"
#include "platform/MainAppLauncher.h"
#include "platform/UserDefaults.h"
#include "statusmenu/MenuImages.h"
#include "statusmenu/MenuRules.h"
#include "statusmenu/QMenuView.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

namespace qv {

namespace {

// The menu's own lines: how it is built and shown, for debugging.
void logLine(const char* selector, const char* format, std::initializer_list<QVariant> arguments = {},
    LogLevel level = LogLevel::Debug)
{
    systemLog(level, operationText("QAgent", selector, QString::fromUtf8(format), arguments));
}

// The name of the image the upload item shows.
constexpr const char* kUploadImageProperty = "qvImageName";

} // namespace

StatusMenu::StatusMenu(MenuModel& model, UserDefaults& defaults, QString mainAppCommand)
    : m_model(model)
    , m_defaults(defaults)
    , m_mainAppCommand(std::move(mainAppCommand))
    , m_alertRunner(runMessageBoxAlert)
{ }

StatusMenu::~StatusMenu()
{
    *m_alive = false;
    // The upload item points at the settings submenu: drop the items first.
    m_notInMeetingMenu.reset();
    m_settingsMenu.reset();
    m_inMeetingMenu.reset();
    m_notLoggedInMenu.reset();
}

void StatusMenu::setAlertRunner(AlertRunner runner)
{
    m_alertRunner = runner ? std::move(runner) : AlertRunner(runMessageBoxAlert);
}

std::unique_ptr<QMenu> StatusMenu::makeMenu(const QString& title)
{
    auto menu = std::make_unique<QMenu>(title);
    QMenu* raw = menu.get();
    QObject::connect(raw, &QMenu::aboutToShow, raw, [this, raw] {
        menuWillOpen(raw);
        validateMenu(raw);
    });
    QObject::connect(raw, &QMenu::aboutToHide, raw, [this, raw] { menuDidClose(raw); });
    return menu;
}

QAction* StatusMenu::addItem(QMenu* menu, const QString& title, MenuCommand command, int tag)
{
    QAction* item = menu->addAction(title);
    item->setShortcut(QKeySequence());
    m_items.insert(item, ItemInfo {command, tag});
    if (command == MenuCommand::None) {
        item->setEnabled(false);
    } else {
        QObject::connect(item, &QAction::triggered, menu, [this, command] { perform(command); });
    }
    return item;
}

void StatusMenu::addHeading(QMenu* menu, const QString& title, int tag)
{
    addItem(menu, title, MenuCommand::None, tag);
}

void StatusMenu::addStorageHelpQuit(QMenu* menu, QAction** storageItem)
{
    *storageItem = addItem(menu, QStringLiteral("percentage used"), MenuCommand::NoOp);
    addHeading(menu, localized("Help Center"));
    addItem(menu, localized("Quit Quorvandel"), MenuCommand::QuitQuorvandel);
}

void StatusMenu::buildNotLoggedInMenu()
{
    m_notLoggedInMenu = makeMenu(QString());
    m_notLoggedInMenu->setObjectName(QStringLiteral("notLoggedInMenu"));
    addStorageHelpQuit(m_notLoggedInMenu.get(), &m_userUsageMenuItem);
}

void StatusMenu::buildInMeetingMenu()
{
    m_inMeetingMenu = makeMenu(QString());
    QMenu* menu = m_inMeetingMenu.get();
    menu->setObjectName(QStringLiteral("inMeetingMenu"));
    addHeading(menu, localized("Meeting Tools:"));
    addItem(menu, localized("Action Item"), MenuCommand::ActionItem);
    addItem(menu, localized("Screen Comment"), MenuCommand::ScreenNote);
    addItem(menu, localized("Notepad"), MenuCommand::Notes);
    menu->addSeparator();
    addHeading(menu, localized("Next Agenda Point:"), kNextAgendaMenuItemTag);
    addItem(
        menu, QStringLiteral("Introduction"), MenuCommand::StartNextAgendaItem, kStartNextAgendaMenuItemTag);
    QAction* notifications = addItem(
        menu, localized("Notifications"), MenuCommand::DisableNotifications, kNotificationsMenuItemTag);
    // No image: where Qt or the tray host draws the menu, an item's image
    // takes the place of its check mark.
    notifications->setCheckable(true);
    notifications->setChecked(true);
    menu->addSeparator();
    QAction* endMeeting = addItem(menu, localized("End Meeting"), MenuCommand::StopMeeting);
    endMeeting->setIcon(menuImageNamed(QStringLiteral("xxx")));
}

void StatusMenu::buildNotInMeetingMenu()
{
    m_notInMeetingMenu = makeMenu(QString());
    QMenu* menu = m_notInMeetingMenu.get();
    menu->setObjectName(QStringLiteral("notInMeetingMenu"));

    m_nextMeetingMenuView = new QMenuView;
    m_nextMeetingMenuView->setHighlights(false);
    m_nextMeetingMenuItem = new QWidgetAction(menu);
    m_nextMeetingMenuItem->setDefaultWidget(m_nextMeetingMenuView);
    m_nextMeetingMenuView->setEnclosingMenuItem(m_nextMeetingMenuItem);
    menu->addAction(m_nextMeetingMenuItem);
    m_items.insert(m_nextMeetingMenuItem, ItemInfo {MenuCommand::NoOp, 0});
    QObject::connect(m_nextMeetingMenuItem, &QAction::triggered, menu, [this] { noOp(); });

    addItem(menu, localized("Open"), MenuCommand::OpenNextMeeting);
    addItem(menu, localized("Start"), MenuCommand::StartNextMeeting);
    menu->addSeparator();
    addItem(menu, localized("Create New Meeting"), MenuCommand::CreateNewMeeting);
    menu->addSeparator();

    m_settingsMenu = makeMenu(QStringLiteral("Settings Menu"));
    m_settingsMenu->setObjectName(QStringLiteral("settingsMenu"));
    addStorageHelpQuit(m_settingsMenu.get(), &m_userUsageMenuItem1);

    m_uploadingMenuItem = addItem(menu, QString(), MenuCommand::NoOp);
    m_uploadingMenuItem->setMenu(m_settingsMenu.get());
}

QMenu* StatusMenu::currentMenu()
{
    if (!m_notLoggedInMenu) {
        buildNotLoggedInMenu();
    }
    if (!m_inMeetingMenu) {
        buildInMeetingMenu();
    }
    logLine("currentMenu", "AGENT: %s hasAgendaTimes %d", {int(m_model.hasAgendaTimes())});
    logLine("currentMenu", "AGENT: %s usesNotifications %d", {int(m_model.usesNotifications())});
    updateAgendaVisibility();
    if (!m_notInMeetingMenu) {
        buildNotInMeetingMenu();
        updateTitles();
    }
    switch (menuKindFor(m_model.isLoggedIn(), m_model.isInMeeting())) {
    case MenuKind::InMeeting:
        return m_inMeetingMenu.get();
    case MenuKind::NotInMeeting:
        return m_notInMeetingMenu.get();
    case MenuKind::NotLoggedIn:
        break;
    }
    return m_notLoggedInMenu.get();
}

void StatusMenu::updateAgendaVisibility()
{
    const AgendaVisibility visible = agendaVisibility(m_model.hasAgendaTimes(), m_model.usesNotifications());
    const struct
    {
        int tag;
        const char* line;
        bool visible;
    } updates[] = {
        {kNextAgendaMenuItemTag, "AGENT: %s itemWithTag: nextAgendaMenuItemTag %@",
            visible.nextAgendaHeading},
        {kStartNextAgendaMenuItemTag, "AGENT: %s itemWithTag: startNextAgendaMenuItemTag %@",
            visible.startNextAgenda},
        {kNotificationsMenuItemTag, "AGENT: %s itemWithTag: notificationsMenuItemTag %@",
            visible.notifications},
    };
    for (const auto& update : updates) {
        QAction* item = itemWithTag(m_inMeetingMenu.get(), update.tag);
        logLine("currentMenu", update.line, {describeItem(item)});
        if (item) {
            item->setVisible(update.visible);
        }
    }
}

QAction* StatusMenu::itemWithTag(QMenu* menu, int tag) const
{
    if (!menu) {
        return nullptr;
    }
    const auto actions = menu->actions();
    for (QAction* action : actions) {
        const auto found = m_items.constFind(action);
        if (found != m_items.cend() && found->tag == tag) {
            return action;
        }
    }
    return nullptr;
}

MenuCommand StatusMenu::commandOf(const QAction* item) const
{
    return m_items.value(item).command;
}

QString StatusMenu::describeItem(const QAction* item) const
{
    if (!item) {
        return QStringLiteral("(null)");
    }
    QString title = item->text();
    if (item == m_nextMeetingMenuItem) {
        title = QStringLiteral("next meeting");
    } else if (item == m_uploadingMenuItem && title.isEmpty()) {
        title = QStringLiteral("uploads");
    }
    return QStringLiteral("<item \"%1\" %2>").arg(title, selectorName(commandOf(item)));
}

void StatusMenu::validateMenu(QMenu* menu)
{
    const auto actions = menu->actions();
    for (QAction* action : actions) {
        if (commandOf(action) != MenuCommand::None) {
            action->setEnabled(validateMenuItem(action));
        }
    }
}

bool StatusMenu::validateMenuItem(QAction* item)
{
    logLine("validateMenuItem:", "AGENT: %s menuItem %@", {describeItem(item)});
    const MenuCommand command = commandOf(item);
    if (item == m_nextMeetingMenuItem) {
        updateUpcomingMeetingMenu();
        requestUpcomingMeetings();
        return true;
    }
    if (command == MenuCommand::OpenNextMeeting || command == MenuCommand::StartNextMeeting) {
        return !m_model.upcomingMeetings().isEmpty();
    }
    if (command == MenuCommand::StartNextAgendaItem) {
        updateAgendaPointField();
        return true;
    }
    if (item == m_uploadingMenuItem) {
        updateUploadingMenuItem();
        return true;
    }
    if (item == m_userUsageMenuItem || item == m_userUsageMenuItem1) {
        item->setText(m_model.storageString());
        return true;
    }
    return true;
}

void StatusMenu::requestUpcomingMeetings()
{
    AppProtocol* app = m_model.connectedApp();
    if (!app) {
        return;
    }
    if (m_meetingsRequest.isValid() && !m_meetingsRequest.hasExpired(kMeetingsAnswerWaitMs)) {
        return;
    }
    m_meetingsRequest.start();
    std::weak_ptr<bool> alive = m_alive;
    app->agentUpcomingMeetings([this, alive](const QVariantList& meetings) {
        const auto stillAlive = alive.lock();
        if (!stillAlive || !*stillAlive) {
            return;
        }
        m_meetingsRequest.invalidate();
        m_model.updateUpcomingMeetings(meetings);
        updateUpcomingMeetingMenu();
        // The menu may be open: Open and Start follow the new list at once.
        if (m_notInMeetingMenu) {
            const auto actions = m_notInMeetingMenu->actions();
            for (QAction* action : actions) {
                const MenuCommand command = commandOf(action);
                if (command == MenuCommand::OpenNextMeeting || command == MenuCommand::StartNextMeeting) {
                    action->setEnabled(validateMenuItem(action));
                }
            }
        }
    });
}

void StatusMenu::menuWillOpen(QMenu*)
{
    logLine("menuWillOpen:", "AGENT: %s");
}

void StatusMenu::menuDidClose(QMenu*)
{
    logLine("menuDidClose:", "AGENT: %s");
}

void StatusMenu::updateUpcomingMeetingMenu()
{
    if (!m_nextMeetingMenuView) {
        return;
    }
    QVariantList meetings = m_model.upcomingMeetings();
    logLine("updateUpcomingMeetingMenu", "AGENT: %s UpcomingMeetings %lu",
        {static_cast<qulonglong>(meetings.size())});
    if (meetings.isEmpty()) {
        const QVariantList stored
            = m_defaults.object(QString::fromUtf8(kDefaultsUpcomingMeetingsKey)).toList();
        if (!stored.isEmpty()) {
            m_model.setUpcomingMeetings(stored);
            meetings = m_model.upcomingMeetings();
            logLine("updateUpcomingMeetingMenu", "AGENT: %s UpcomingMeetings %lu",
                {static_cast<qulonglong>(meetings.size())});
        }
    }
    QString name;
    QString time;
    if (!meetings.isEmpty()) {
        name = strings::labelText(meetings.first().toMap().value(QStringLiteral("title")).toString());
        time = m_model.nextMeetingTimeStringFromNow();
    } else {
        name = localized("No upcoming meetings");
    }
    m_nextMeetingMenuView->nameField()->setText(name);
    m_nextMeetingMenuView->timeField()->setText(time);
    m_nextMeetingMenuView->timeField()->setVisible(!time.isEmpty());
    m_nextMeetingMenuView->adjustSize();
    // Hosts that show only exported menus see the item's text instead of its view.
    m_nextMeetingMenuItem->setText(nextMeetingFallbackText(name, time));
}

void StatusMenu::updateTitles()
{
    updateStorageItems();
    updateUpcomingMeetingMenu();
    updateAgendaPointField();
    updateUploadingMenuItem();
}

void StatusMenu::updateStorageItems()
{
    const QString storage = m_model.storageString();
    for (QAction* item : {m_userUsageMenuItem, m_userUsageMenuItem1}) {
        if (item) {
            item->setText(storage);
        }
    }
}

void StatusMenu::updateUploadingMenuItem()
{
    if (!m_uploadingMenuItem) {
        return;
    }
    const bool uploading = m_model.isUploading();
    const UploadItemLook look
        = uploadItemLook(uploading, uploading ? m_model.uploadTimeLeftString() : QString());
    m_uploadingMenuItem->setText(look.title);
    // Set only when it changes: each new icon is sent to the tray host again.
    if (m_uploadingMenuItem->property(kUploadImageProperty).toString() != look.imageName) {
        m_uploadingMenuItem->setProperty(kUploadImageProperty, look.imageName);
        m_uploadingMenuItem->setIcon(menuImageNamed(look.imageName));
    }
}

void StatusMenu::updateAgendaPointField()
{
    QAction* item = itemWithTag(m_inMeetingMenu.get(), kStartNextAgendaMenuItemTag);
    if (!item) {
        return;
    }
    const auto point = m_model.nextAgendaPoint();
    item->setText(point ? strings::labelText(point->value(QStringLiteral("title")).toString())
                        : localized("No More Agenda Points"));
}

std::optional<QVariantMap> StatusMenu::nextMeeting() const
{
    const QVariantList meetings = m_model.upcomingMeetings();
    if (meetings.isEmpty()) {
        return std::nullopt;
    }
    return meetings.first().toMap();
}

void StatusMenu::actionItem()
{
    if (AppProtocol* app = m_model.connectedApp()) {
        app->actionItem();
    }
}

void StatusMenu::screenNote()
{
    if (AppProtocol* app = m_model.connectedApp()) {
        app->screenNote();
    }
}

void StatusMenu::notes()
{
    if (AppProtocol* app = m_model.connectedApp()) {
        app->notes();
    }
}

void StatusMenu::startNextAgendaItem()
{
    if (AppProtocol* app = m_model.connectedApp()) {
        app->startNextAgendaPoint();
    }
}

void StatusMenu::disableNotifications()
{
    // No main-app operation exists for it; the item keeps its check mark.
    if (QAction* item = itemWithTag(m_inMeetingMenu.get(), kNotificationsMenuItemTag)) {
        item->setChecked(true);
    }
}

void StatusMenu::stopMeeting()
{
    AlertRequest request;
    request.iconName = QStringLiteral("xx");
    request.messageText = localized("Are you sure you want to stop the meeting?");
    request.buttons = {localized("Yes"), localized("Cancel")};
    request.returnKeyButton = 1;
    const int answer = m_alertRunner(request);
    if (answer != kAlertFirstButtonReturn) {
        return;
    }
    // The alert ran a modal loop: ask for the main app again.
    if (AppProtocol* app = m_model.connectedApp()) {
        app->stopMeeting();
    }
}

void StatusMenu::openNextMeeting()
{
    AppProtocol* app = m_model.connectedApp();
    if (!app) {
        launchMainAppFor(MenuCommand::OpenNextMeeting);
        return;
    }
    const auto meeting = nextMeeting();
    app->openMeetingWithID(meeting ? meeting->value(QStringLiteral("id")).toString() : QString());
}

void StatusMenu::startNextMeeting()
{
    AppProtocol* app = m_model.connectedApp();
    if (!app) {
        launchMainAppFor(MenuCommand::StartNextMeeting);
        return;
    }
    const auto meeting = nextMeeting();
    app->startMeetingWithID(meeting ? meeting->value(QStringLiteral("id")).toString() : QString());
}

void StatusMenu::createNewMeeting()
{
    AppProtocol* app = m_model.connectedApp();
    if (!app) {
        launchMainAppFor(MenuCommand::CreateNewMeeting);
        return;
    }
    app->createNewMeeting();
}

void StatusMenu::launchMainAppFor(MenuCommand command)
{
    m_model.setPostLaunchAppAction(command);
    QString error;
    if (!launchMainApp(m_mainAppCommand, &error)) {
        logLine(qPrintable(selectorName(command)), "AGENT: %s cannot launch the main app: %@", {error},
            LogLevel::Warning);
    }
}

void StatusMenu::quitQuorvandel()
{
    if (AppProtocol* app = m_model.connectedApp()) {
        app->quit();
    }
    m_model.terminate();
}

void StatusMenu::noOp() { }

void StatusMenu::perform(MenuCommand command)
{
    switch (command) {
    case MenuCommand::None:
    case MenuCommand::NoOp:
        noOp();
        return;
    case MenuCommand::ActionItem:
        actionItem();
        return;
    case MenuCommand::ScreenNote:
        screenNote();
        return;
    case MenuCommand::Notes:
        notes();
        return;
    case MenuCommand::StartNextAgendaItem:
        startNextAgendaItem();
        return;
    case MenuCommand::DisableNotifications:
        disableNotifications();
        return;
    case MenuCommand::StopMeeting:
        stopMeeting();
        return;
    case MenuCommand::OpenNextMeeting:
        openNextMeeting();
        return;
    case MenuCommand::StartNextMeeting:
        startNextMeeting();
        return;
    case MenuCommand::CreateNewMeeting:
        createNewMeeting();
        return;
    case MenuCommand::QuitQuorvandel:
        quitQuorvandel();
        return;
    }
}

} // namespace qv
