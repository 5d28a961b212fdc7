#include "platform/MainAppLauncher.h"

#include "platform/ChildEnvironment.h"

#include <QProcess>

namespace qv {

std::optional<QStringList> splitCommandLine(const QString& command)
{
    QStringList words;
    QString word;
    bool inWord = false;
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        switch (quote) {
        case Quote::Single:
            if (c == QLatin1Char('\'')) {
                quote = Quote::None;
            } else {
                word += c;
            }
            continue;
        case Quote::Double:
            if (c == QLatin1Char('"')) {
                quote = Quote::None;
            } else if (c == QLatin1Char('\\') && i + 1 < command.size()
                && QStringLiteral("\"\\$`").contains(command.at(i + 1))) {
                word += command.at(++i);
            } else {
                word += c;
            }
            continue;
        case Quote::None:
            break;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (inWord) {
                words << word;
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('\'')) {
            quote = Quote::Single;
        } else if (c == QLatin1Char('"')) {
            quote = Quote::Double;
        } else if (c == QLatin1Char('\\')) {
            if (i + 1 >= command.size()) {
                return std::nullopt;
            }
            word += command.at(++i);
        } else {
            word += c;
        }
    }
    if (quote != Quote::None) {
        return std::nullopt;
    }
    if (inWord) {
        words << word;
    }
    return words;
}

bool launchMainApp(const QString& command, QString* error)
{
    const auto split = splitCommandLine(command);
    if (!split) {
        if (error) {
            *error = QStringLiteral("the main app command has an unterminated quote (app.main_app_command)");
        }
        return false;
    }
    QStringList arguments = *split;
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
    process.setProcessEnvironment(childEnvironment());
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
