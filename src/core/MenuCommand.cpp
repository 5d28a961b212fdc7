/*
 * Maps the status-menu commands to their selector names and back through one table, kCommands, so
 * an entry added there is known in both directions.
 */
#include "core/MenuCommand.h"

#include <array>

namespace qv {
namespace {

struct Entry
{
    MenuCommand command;
    const char* name;
};

constexpr std::array kCommands {
    Entry {MenuCommand::OpenNextMeeting, "openNextMeeting:"},
    Entry {MenuCommand::StartNextMeeting, "startNextMeeting:"},
    Entry {MenuCommand::CreateNewMeeting, "createNewMeeting:"},
};

} // namespace

QString menuCommandName(MenuCommand command)
{
    for (const Entry& entry : kCommands) {
        if (entry.command == command) {
            return QLatin1String(entry.name);
        }
    }
    return {};
}

std::optional<MenuCommand> menuCommandFromName(const QString& name)
{
    // A missing colon is added before the comparison: "createNewMeeting" becomes
    // "createNewMeeting:" and matches, while empty text becomes ":" and matches nothing.
    const QString selector = name.endsWith(QLatin1Char(':')) ? name : name + QLatin1Char(':');
    for (const Entry& entry : kCommands) {
        if (selector == QLatin1String(entry.name)) {
            return entry.command;
        }
    }
    return std::nullopt;
}

bool disablesUpdatesCheck(MenuCommand command)
{
    return command == MenuCommand::StartNextMeeting;
}

} // namespace qv
