#pragma once

#include <QString>

// Starting the main app: the setting app.main_app_command, split into a
// program and its arguments the way a shell would quote them, started
// detached and without a shell, so nothing in it is ever interpreted.
namespace qv {

// Returns false with a reason when the command is empty or cannot be started.
bool launchMainApp(const QString& command, QString* error = nullptr);

} // namespace qv
