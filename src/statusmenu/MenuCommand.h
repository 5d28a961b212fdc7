#pragma once

#include <QString>

#include <optional>

// The status menu's commands. The Agent stores one of the three launch commands
// while the main app is not running and performs it once the app connects, so
// a command is a value that can be kept, named in the log and performed later.
namespace qv {

enum class MenuCommand {
    None,
    ActionItem, // "actionItem:"
    ScreenNote, // "screenNote:"
    Notes, // "notes:"
    StartNextAgendaItem, // "startNextAgendaItem:"
    DisableNotifications, // "disableNotifications:"
    StopMeeting, // "stopMeeting:"
    OpenNextMeeting, // "openNextMeeting:"
    StartNextMeeting, // "startNextMeeting:"
    CreateNewMeeting, // "createNewMeeting:"
    QuitQuorvandel, // "quitQuorvandel:"
    NoOp, // "noOp:"
};

// The command's selector as the log names it: "startNextMeeting:"; "(null)" for none.
QString selectorName(MenuCommand command);

// Whether the command needs the main app and launches it when it is not connected.
bool launchesMainApp(MenuCommand command);

// The launch command of a selector ("startNextMeeting:", the colon may be left
// out); none for any other text.
std::optional<MenuCommand> launchCommandFromSelector(const QString& selector);

// What disableUpdatesCheck: carries before a post-launch command is performed:
// true for startNextMeeting: only.
bool disablesUpdatesCheck(MenuCommand command);

} // namespace qv
