// quorvandel-agentctl: the main app's side of the app link on the command
// line. One subcommand per operation the main app calls, plus `watch`, which
// stays connected and prints every call the Agent makes, and `session`, which
// reads commands from standard input and makes them over one connection.
//
// Adding a subcommand: write a `int runNAME(Context&)` in the file of its
// group, declare it in Commands.h and add a row to kCommands
// (CommandTable.cpp). upload and cancel live in Upload.cpp.

#include "Commands.h"
#include "Output.h"
#include "wire/Bookmark.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

using qv::agentctl::Command;
using qv::agentctl::Context;
using qv::agentctl::kUsageError;
using qv::agentctl::printError;
using qv::agentctl::printUsage;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // From argv itself: a path's bytes that are not UTF-8 stay in it as escapes.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << qv::bookmark::localPath(QByteArray(argv[i]));
    }
    Context context;

    while (!arguments.isEmpty() && arguments[0].startsWith(QLatin1String("--"))) {
        const QString option = arguments.takeFirst();
        if (option == QLatin1String("--version")) {
            std::printf("quorvandel-agentctl %s\n", QV_BUILD_VERSION);
            return 0;
        }
        if (option == QLatin1String("--help")) {
            printUsage();
            return 0;
        }
        if (option == QLatin1String("--socket")) {
            if (arguments.isEmpty() || arguments.first().isEmpty()
                || arguments.first().startsWith(QLatin1String("--"))) {
                printError(QStringLiteral("--socket needs a PATH (see --help)"));
                return kUsageError;
            }
            context.socketPath = arguments.takeFirst();
            continue;
        }
        printError(QStringLiteral("unknown option %1").arg(option));
        return kUsageError;
    }
    if (arguments.isEmpty()) {
        printUsage();
        return kUsageError;
    }
    const QString name = arguments.takeFirst();
    for (const Command& command : qv::agentctl::commands()) {
        if (name != QLatin1String(command.name)) {
            continue;
        }
        if (arguments.contains(QStringLiteral("--help"))) {
            std::printf("Usage: quorvandel-agentctl [--socket PATH] %s %s\n\n%s\n", command.name,
                command.synopsis, command.help);
            return 0;
        }
        const qsizetype socketAt = arguments.indexOf(QStringLiteral("--socket"));
        if (socketAt >= 0) {
            const QString path = arguments.value(socketAt + 1);
            if (path.isEmpty() || path.startsWith(QLatin1String("--"))) {
                printError(QStringLiteral("--socket needs a PATH (see --help)"));
                return kUsageError;
            }
            context.socketPath = path;
            arguments.remove(socketAt, 2);
        }
        context.arguments = arguments;
        return command.run(context);
    }
    printError(QStringLiteral("unknown command %1 (see --help)").arg(name));
    return kUsageError;
}
