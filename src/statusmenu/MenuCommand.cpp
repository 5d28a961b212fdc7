/*
 * Maps menu commands to their selector texts and back, and sorts them by what they need.
 * selectorName holds the texts; launchCommandFromSelector compares against it, so a renamed
 * selector changes in one place. The way back exists for the three launch commands alone.
 */
#include "statusmenu/MenuCommand.h"

namespace qv {

QString selectorName(MenuCommand command)
{
    switch (command) {
    case MenuCommand::None:
        return QStringLiteral("(null)");
    case MenuCommand::ActionItem:
        return QStringLiteral("actionItem:");
    case MenuCommand::ScreenNote:
        return QStringLiteral("screenNote:");
    case MenuCommand::Notes:
        return QStringLiteral("notes:");
    case MenuCommand::StartNextAgendaItem:
        return QStringLiteral("startNextAgendaItem:");
    case MenuCommand::DisableNotifications:
        return QStringLiteral("disableNotifications:");
    case MenuCommand::StopMeeting:
        return QStringLiteral("stopMeeting:");
    case MenuCommand::OpenNextMeeting:
        return QStringLiteral("openNextMeeting:");
    case MenuCommand::StartNextMeeting:
        return QStringLiteral("startNextMeeting:");
    case MenuCommand::CreateNewMeeting:
        return QStringLiteral("createNewMeeting:");
    case MenuCommand::QuitQuorvandel:
        return QStringLiteral("quitQuorvandel:");
    case MenuCommand::NoOp:
        return QStringLiteral("noOp:");
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // of a command left out.
    return QStringLiteral("(null)");
}

bool launchesMainApp(MenuCommand command)
{
    return command == MenuCommand::OpenNextMeeting || command == MenuCommand::StartNextMeeting
        || command == MenuCommand::CreateNewMeeting;
}

std::optional<MenuCommand> launchCommandFromSelector(const QString& selector)
{
    const QString name = selector.endsWith(QLatin1Char(':')) ? selector : selector + QLatin1Char(':');
    // These are the commands launchesMainApp accepts, and the two lists have to agree.
    // "startNextMeeting" gains its colon and matches, while "notes:" and an empty text, which
    // becomes ":", match nothing.
    for (MenuCommand command :
        {MenuCommand::OpenNextMeeting, MenuCommand::StartNextMeeting, MenuCommand::CreateNewMeeting}) {
        if (name == selectorName(command)) {
            return command;
        }
    }
    return std::nullopt;
}

bool disablesUpdatesCheck(MenuCommand command)
{
    return command == MenuCommand::StartNextMeeting;
}

} // namespace qv
