#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Starting the main app: the setting app.main_app_command, split into a
// program and its arguments, started detached and without a shell, so nothing
// in it is expanded or run besides that one program.
namespace qv {

// Splits a command line with a POSIX shell's quoting and nothing else: words
// are separated by blanks; '...' keeps everything literally; "..." keeps all
// but \" \\ \$ \` (backslash escapes those); a backslash outside quotes keeps
// the next character. No variables, globs or operators. None for an
// unterminated quote or a trailing backslash.
std::optional<QStringList> splitCommandLine(const QString& command);

// Returns false with a reason when the command is empty, malformed or cannot
// be started.
bool launchMainApp(const QString& command, QString* error = nullptr);

} // namespace qv
