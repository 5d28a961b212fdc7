#include "platform/MainAppLauncher.h"

#include <QProcess>
#include <QStringList>

namespace qv {

bool launchMainApp(const QString& command, QString* error)
{
    QStringList arguments = QProcess::splitCommand(command);
    if (arguments.isEmpty()) {
        if (error) {
            *error = QStringLiteral("no main app command is set (app.main_app_command)");
        }
        return false;
    }
    const QString program = arguments.takeFirst();
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (error) {
            *error = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        }
        return false;
    }
    return true;
}

} // namespace qv
