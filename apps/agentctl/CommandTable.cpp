#include "Commands.h"
#include "Secret.h"
#include "Status.h"
#include "Upload.h"

#include <cstdio>

// The table of agentctl's commands, and --help made from it.
namespace qv::agentctl {

namespace {

int runUploadRow(Context& c)
{
    return runUpload({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

int runCancelRow(Context& c)
{
    return runCancel({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

int runStatusRow(Context& c)
{
    return runStatus({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

int runSecretRow(Context& c)
{
    return runSecret(c.arguments);
}

// clang-format off
const Command kCommands[] = {
    {"watch", "[--meetings FILE]",
     "Stays connected and prints every call the Agent makes, one line each: the selector, then\n"
     "each argument as JSON. When the Agent asks for the upcoming meetings, answers with the\n"
     "records of FILE (read afresh each time). Ends when the Agent closes the link.", runWatch,
     "stay connected and print every call the Agent makes"},
    {"session", "[--meetings FILE]",
     "Keeps one connection open and reads commands from standard input, one a line, as they are\n"
     "written after quorvandel-agentctl (e.g. \"meeting on\"); prints every call the Agent makes\n"
     "as watch does and answers the Agent's request for meetings from FILE. The Agent keeps the\n"
     "main app's state only while its link lasts (losing it ends a meeting): a session keeps it.\n"
     "upload, cancel, status and watch are not available inside. Ends at the end of the input,\n"
     "once what the Agent said to the last command has been printed.", runSession,
     "run commands from standard input over one connection that stays open"},
    {"handshake", "", "Greets the Agent as the main app does; the Agent answers with a log line, printed.",
     runHandshake, "greet the Agent and print its answer"},
    {"login", "", "Tells the Agent the user is logged in: the tray shows the not-in-meeting menu.", runLogin,
     "tell the Agent the user is logged in"},
    {"logout", "", "Tells the Agent the user is logged out: the tray shows the logged-out menu.", runLogout,
     "tell the Agent the user is logged out"},
    {"meeting", "on|off",
     "Tells the Agent a meeting has begun (on: the in-meeting menu and tray image) or ended (off). The\n"
     "Agent keeps it only while this link lasts: use it inside a session.", runMeeting,
     "tell the Agent a meeting has begun or ended"},
    {"agenda", "TITLE|--none", "Sets the next agenda point the in-meeting menu shows, or none.", runAgenda,
     "set the next agenda point of the in-meeting menu"},
    {"agenda-flags", "[--times] [--notifications]",
     "Sets which agenda items the in-meeting menu shows: agenda times, notifications; a flag left\n"
     "out is off.", runAgendaFlags, "set which agenda items the in-meeting menu shows"},
    {"meetings", "FILE",
     "Hands the Agent the upcoming meetings of FILE for its menu: a JSON array of objects (texts under\n"
     "keys ending in \"Date\" are ISO 8601 date-times, e.g. \"2026-12-18T09:00:00Z\") or a property\n"
     "list array of dictionaries.", runMeetings, "hand the Agent the upcoming meetings of a file"},
    {"storage", "USED LIMIT",
     "Sets the storage line of the menu (\"30% of 5GB used\"): USED bytes (0 or more) of LIMIT bytes\n"
     "(more than 0).", runStorage, "set the storage line of the menu"},
    {"identify", "USER [--trait KEY=VALUE]...",
     "Queues an analytics identify of USER with its traits. VALUE true/false is a boolean, a whole\n"
     "number an integer, a decimal number a real, anything else text; KEY:=VALUE keeps it text.",
     runIdentify, "queue an analytics identify of a user"},
    {"track", "EVENT [--user USER] [--prop KEY=VALUE]...",
     "Queues an analytics event, without a user unless --user is given; values as for identify.",
     runTrack, "queue an analytics event"},
    {"log", "MESSAGE [--debug] [--error]",
     "Sends a log line through the Agent, which hands it back to the main app (printed by a session\n"
     "or watch).", runLog, "send a log line through the Agent"},
    {"upload", "--user U --meeting M [--screen-note ID=FILE[,thumb=FILE]]... [--logo ID=FILE[,path=TEXT]]...\n"
     "                 [--container DIR] [--quiet] FILE...", kUploadHelp, runUploadRow,
     "upload files, screen notes and logos for a meeting and follow it"},
    {"cancel", "MEETING", kCancelHelp, runCancelRow, "withdraw a meeting's upload"},
    {"status", "[--json]", kStatusHelp, runStatusRow,
     "show the upload jobs, multipart records, queued events and network"},
    {"terminate", "[--wait [--timeout SECONDS]]",
     "Asks the Agent to end: now if no upload runs (an upload waiting for its retry keeps its files\n"
     "for the next start), else when the last one has ended. With --wait, waits until the Agent's\n"
     "process has ended, for at most SECONDS (a decimal number; 60 unless --timeout is given).\n"
     "Exit status: 0 the Agent has ended (or, without --wait, was asked to), 1 it could not be\n"
     "reached, 2 bad usage, 3 it had not ended when SECONDS ran out, 4 a newer connection replaced\n"
     "this one while it waited (the Agent still runs). With 3 and 4 the request stays: the Agent\n"
     "ends once no upload runs; quorvandel-agentctl status shows what it holds.", runTerminate,
     "ask the Agent to end, and with --wait wait for it"},
    {"secret", "set|clear KEY", kSecretHelp, runSecretRow,
     "keep a secret setting in the desktop's Secret Service, or remove it"},
    {"config", "",
     "Prints every setting an Agent started from this environment reads: its value and where it\n"
     "came from (default, file PATH, environment VARIABLE), secrets only as set or unset; then\n"
     "each problem: a value its key does not take (error), a key or QUORVANDEL_ variable that is\n"
     "no setting, with the nearest one, or a secret's file others may read (warning). Reads the\n"
     "settings itself: no Agent needs to run. Exit status 1 when there is an error.", runConfig,
     "print the settings in effect, where each came from, and their problems"},
};
// clang-format on

} // namespace

std::span<const Command> commands()
{
    return kCommands;
}

const Command* findCommand(const QString& name)
{
    for (const Command& command : kCommands) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

void printUsage()
{
    std::printf("Usage: quorvandel-agentctl [--socket PATH] COMMAND [ARGUMENTS]\n"
                "\n"
                "Talks to the Quorvandel Agent over the app link, as the main app does.\n"
                "The socket is PATH, else the Agent's own: $QUORVANDEL_APPLINK_SOCKET, else\n"
                "applink.socket of its settings file, else its default.\n"
                "\n"
                "Commands:\n");
    for (const Command& command : kCommands) {
        const QString summary = command.summary
            ? QString::fromUtf8(command.summary)
            : QString::fromUtf8(command.help).section(QLatin1Char('\n'), 0, 0);
        std::printf("  %-14s %s\n", command.name, summary.toUtf8().constData());
    }
    std::printf("\nquorvandel-agentctl COMMAND --help shows a command's arguments and what it does.\n"
                "Exit status: 0 done, 1 the Agent could not be reached or refused, 2 bad usage;\n"
                "terminate --wait also 3 (--timeout ran out) and 4 (a newer connection took the link).\n");
}

} // namespace qv::agentctl
