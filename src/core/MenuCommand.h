#pragma once

#include <QString>

#include <optional>

// The status-menu commands that need the main app and so may wait for it as
// the post-launch command: chosen while no main app is connected, performed
// once it connects.
namespace qv {

enum class MenuCommand { OpenNextMeeting, StartNextMeeting, CreateNewMeeting };

// The command's selector: "openNextMeeting:", "startNextMeeting:", "createNewMeeting:".
QString menuCommandName(MenuCommand command);
// The command of a selector (the trailing colon may be left out); none for any other text.
std::optional<MenuCommand> menuCommandFromName(const QString& name);
// What disableUpdatesCheck: carries before the command is performed: true for
// startNextMeeting: only.
bool disablesUpdatesCheck(MenuCommand command);

} // namespace qv
