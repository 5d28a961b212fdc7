// quorvandel-agentctl: the main app's side of the app link on the command
// line. One subcommand per operation the main app calls, plus `watch`, which
// stays connected and prints every call the Agent makes, and `session`, which
// reads commands from standard input and makes them over one connection.
//
// Adding a subcommand: write a `int runNAME(Context&)` and add a row to
// kCommands. upload and cancel live in Upload.cpp.

#include "AppLinkClient.h"
#include "Output.h"
#include "Records.h"
#include "Secret.h"
#include "Status.h"
#include "Upload.h"
#include "analytics_commands.h"
#include "foundation/AppLinkSocket.h"
#include "foundation/Settings.h"
#include "wire/Bookmark.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

using qv::agentctl::kFailure;
using qv::agentctl::kUsageError;
using qv::agentctl::printError;

using qv::AppLinkClient;

// terminate --wait: the Agent had not ended by --timeout; a newer connection took the link.
constexpr int kTimedOut = 3;
constexpr int kLinkTaken = 4;

struct Context
{
    QString socketPath; // empty: the default
    QStringList arguments; // the subcommand's own arguments
    int acceptTimeoutMs = 5000;
    // Inside `session`: the one connection every command uses.
    AppLinkClient* session = nullptr;
};

struct Command
{
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(Context&);
    // The line of --help; none: the first line of help.
    const char* summary = nullptr;
};

// Connects and waits until the Agent accepted this process.
bool connectAccepted(AppLinkClient& client, const Context& context)
{
    if (!client.connectToAgent(context.socketPath) || !client.waitForAccepted(context.acceptTimeoutMs)) {
        printError(client.errorString());
        return false;
    }
    return true;
}

// Connects, makes one call and makes sure it left before the link is closed
// (in a session: makes the call on the session's connection).
int callOnce(const Context& context, const std::function<bool(AppLinkClient&)>& call)
{
    if (context.session) {
        if (!call(*context.session) || !context.session->flush()) {
            printError(context.session->errorString());
            return kFailure;
        }
        return 0;
    }
    AppLinkClient client;
    if (!connectAccepted(client, context)) {
        return kFailure;
    }
    if (!call(client) || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    client.disconnectFromAgent();
    return 0;
}

bool takeFlag(QStringList& arguments, const char* flag)
{
    return arguments.removeAll(QLatin1String(flag)) > 0;
}

int usage(const char* message)
{
    printError(QLatin1String(message) + QStringLiteral(" (see --help)"));
    return kUsageError;
}

// --- one row per operation -------------------------------------------------

// The Agent answers a handshake with a log line to the main app: printed.
// (In a session every call of the Agent is printed anyway.)
int runHandshake(Context& c)
{
    if (!c.arguments.isEmpty()) {
        return usage("handshake takes no arguments");
    }
    if (c.session) {
        return callOnce(c, [](AppLinkClient& client) { return client.handshake(); });
    }
    AppLinkClient client;
    QString answer;
    QObject::connect(
        &client, &AppLinkClient::callReceived, [&](const QString& selector, const QVariantMap& args) {
            const QString message = args.value(QStringLiteral("agentLog")).toString();
            if (selector == QLatin1String("agentLog:debug:error:")
                && message.contains(QLatin1String("handshake"))) {
                answer = message;
                QCoreApplication::exit(0);
            }
        });
    if (!connectAccepted(client, c)) {
        return kFailure;
    }
    if (!client.handshake() || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    QTimer::singleShot(5000, [] { QCoreApplication::exit(0); });
    QObject::connect(&client, &AppLinkClient::disconnected, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    client.disconnectFromAgent();
    if (answer.isEmpty()) {
        printError(QStringLiteral("the Agent did not answer the handshake within 5 s (see its log)"));
        return kFailure;
    }
    std::printf("%s\n", answer.toUtf8().constData());
    return 0;
}

int runLogin(Context& c)
{
    if (!c.arguments.isEmpty()) {
        return usage("login takes no arguments");
    }
    return callOnce(c, [](AppLinkClient& client) { return client.setIsLoggedIn(true); });
}

int runLogout(Context& c)
{
    if (!c.arguments.isEmpty()) {
        return usage("logout takes no arguments");
    }
    return callOnce(c, [](AppLinkClient& client) { return client.setIsLoggedIn(false); });
}

int runMeeting(Context& c)
{
    if (c.arguments.size() != 1
        || (c.arguments[0] != QLatin1String("on") && c.arguments[0] != QLatin1String("off"))) {
        return usage("meeting takes on or off");
    }
    const bool on = c.arguments[0] == QLatin1String("on");
    return callOnce(c, [on](AppLinkClient& client) { return client.setInMeeting(on); });
}

int runAgenda(Context& c)
{
    if (c.arguments == QStringList {QStringLiteral("--none")}) {
        return callOnce(c, [](AppLinkClient& client) { return client.setNextAgendaPoint(std::nullopt); });
    }
    if (c.arguments.size() != 1 || c.arguments[0].startsWith(QLatin1String("--"))) {
        return usage("agenda takes a TITLE or --none");
    }
    const QVariantMap point {{QStringLiteral("title"), c.arguments[0]}};
    return callOnce(c, [point](AppLinkClient& client) { return client.setNextAgendaPoint(point); });
}

int runAgendaFlags(Context& c)
{
    const bool times = takeFlag(c.arguments, "--times");
    const bool notifications = takeFlag(c.arguments, "--notifications");
    if (!c.arguments.isEmpty()) {
        return usage("agenda-flags takes only --times and --notifications");
    }
    return callOnce(c, [=](AppLinkClient& client) { return client.setHasAgendaTimes(times, notifications); });
}

int runMeetings(Context& c)
{
    if (c.arguments.size() != 1) {
        return usage("meetings takes one FILE");
    }
    QString error;
    const auto meetings = qv::agentctl::readRecords(c.arguments[0], &error);
    if (!meetings) {
        printError(error);
        return kFailure;
    }
    return callOnce(c, [&](AppLinkClient& client) { return client.updateUpcomingMeetings(*meetings); });
}

int runStorage(Context& c)
{
    bool usedOk = false;
    bool limitOk = false;
    const qint64 used = c.arguments.value(0).toLongLong(&usedOk);
    const qint64 limit = c.arguments.value(1).toLongLong(&limitOk);
    if (c.arguments.size() != 2 || !usedOk || !limitOk) {
        return usage("storage takes USED and LIMIT, in bytes");
    }
    if (used < 0 || limit <= 0) {
        return usage("storage takes USED of 0 or more and LIMIT of more than 0, in bytes");
    }
    return callOnce(c, [=](AppLinkClient& client) { return client.setUserStorageUsage(used, limit); });
}

int runLog(Context& c)
{
    const bool debug = takeFlag(c.arguments, "--debug");
    const bool error = takeFlag(c.arguments, "--error");
    if (c.arguments.size() != 1) {
        return usage("log takes one MESSAGE");
    }
    const QString message = c.arguments[0];
    return callOnce(c, [=](AppLinkClient& client) { return client.agentLog(message, debug, error); });
}

// After the link has closed, how long the Agent's process may take to end
// before the close counts as the work of a newer connection: the Agent
// closes the link as it ends, and drops its instance lock a little later.
constexpr int kEndGraceMs = 5000;
// The longest --timeout, in seconds, and the one without --timeout.
constexpr double kLongestTimeoutSeconds = 1000000;
constexpr double kDefaultTimeoutSeconds = 60;

// Takes "--timeout SECONDS" out of the arguments: none when absent, false
// when SECONDS is missing or no number from 0 (exclusive) to the longest.
bool takeTimeoutOption(QStringList& arguments, std::optional<double>* seconds)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--timeout"));
    if (at < 0) {
        return true;
    }
    bool ok = false;
    const double value = arguments.value(at + 1).toDouble(&ok);
    if (!ok || !(value > 0 && value <= kLongestTimeoutSeconds)) {
        return false;
    }
    *seconds = value;
    arguments.remove(at, 2);
    return true;
}

int runTerminate(Context& c)
{
    const bool wait = takeFlag(c.arguments, "--wait");
    std::optional<double> timeout;
    if (!takeTimeoutOption(c.arguments, &timeout)) {
        return usage("--timeout needs a number of SECONDS (more than 0, at most 1000000)");
    }
    if (timeout && !wait) {
        return usage("--timeout goes with --wait");
    }
    if (!c.arguments.isEmpty()) {
        return usage("terminate takes only --wait and --timeout SECONDS");
    }
    AppLinkClient own;
    AppLinkClient& client = c.session ? *c.session : own;
    if (!c.session && !connectAccepted(client, c)) {
        return kFailure;
    }
    if (!client.terminateWhenPossible() || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    if (!wait) {
        return 0;
    }
    const double seconds = timeout.value_or(kDefaultTimeoutSeconds);
    const QDeadlineTimer deadline(qint64(seconds * 1000));
    const auto timedOut = [&] {
        printError(QStringLiteral("the Agent has not ended within %1 s: an upload still runs. It ends once "
                                  "none runs; see the uploads with quorvandel-agentctl status%2")
                       .arg(seconds)
                       .arg(timeout ? QString() : QStringLiteral(", or wait longer with --timeout SECONDS")));
        return kTimedOut;
    };
    if (!client.waitForDisconnected(int(deadline.remainingTime()))) {
        return timedOut();
    }
    // The link is gone: the Agent ends, or it goes on and closed this link
    // for a newer connection (the main app, another command), which then
    // hears what it says. The Agent's end after the link has its own few
    // seconds, past the deadline too.
    const QDeadlineTimer grace(kEndGraceMs);
    const QString socketPath = client.socketPath();
    while (qv::applinksocket::agentHoldsInstanceLock(socketPath)) {
        if (grace.hasExpired()) {
            printError(QStringLiteral(
                "the Agent closed this link but has not ended: a newer connection to it "
                "(the main app, or another command: each connects anew) replaced this "
                "one; the Agent still ends once no upload runs (see quorvandel-agentctl status)"));
            return kLinkTaken;
        }
        QThread::msleep(50);
    }
    return 0;
}

int runUploadRow(Context& c)
{
    return qv::agentctl::runUpload({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

int runCancelRow(Context& c)
{
    return qv::agentctl::runCancel({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

int runStatusRow(Context& c)
{
    return qv::agentctl::runStatus({c.socketPath, c.acceptTimeoutMs}, c.arguments);
}

// Prints each call as its selector and its arguments in label order, each as
// JSON ("agentLog:debug:error: \"text\" false true").
void printCall(const QString& selector, const QVariantMap& arguments)
{
    if (selector == QLatin1String("agentStatus:")) {
        return; // the answer a session waits for at its end, nobody's call
    }
    QString line = selector;
    for (const QString& label : qv::wire::selectorLabels(selector)) {
        if (arguments.contains(label)) {
            line += QLatin1Char(' ') + qv::wire::toDisplayText(arguments.value(label));
        }
    }
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class MeetingsFromFile final : public qv::AppLinkHandler
{
public:
    explicit MeetingsFromFile(QString path)
        : m_path(std::move(path))
    { }
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override
    {
        if (m_path.isEmpty()) {
            return; // nothing to answer with
        }
        // Read afresh each time, so that the file can change while watching.
        QString error;
        const auto meetings = qv::agentctl::readRecords(m_path, &error);
        if (!meetings) {
            printError(error);
            return;
        }
        reply(*meetings);
    }

private:
    QString m_path;
};

// Takes "--meetings FILE" out of the arguments; false when FILE is missing.
bool takeMeetingsOption(QStringList& arguments, QString* path)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--meetings"));
    if (at < 0) {
        return true;
    }
    if (at + 1 >= arguments.size()) {
        return false;
    }
    *path = arguments[at + 1];
    arguments.remove(at, 2);
    return true;
}

// A client that prints every call the Agent makes and answers the meetings
// request from the file.
void watchCalls(AppLinkClient& client, MeetingsFromFile& handler)
{
    client.setHandler(&handler);
    QObject::connect(&client, &AppLinkClient::callReceived, &printCall);
    QObject::connect(&client, &AppLinkClient::protocolError, [](const QString& e) { printError(e); });
}

int runWatch(Context& c)
{
    QString meetingsPath;
    if (!takeMeetingsOption(c.arguments, &meetingsPath)) {
        return usage("--meetings needs a FILE");
    }
    if (!c.arguments.isEmpty()) {
        return usage("watch takes only --meetings FILE");
    }
    AppLinkClient client;
    MeetingsFromFile handler(meetingsPath);
    watchCalls(client, handler);
    if (!client.connectToAgent(c.socketPath)) {
        printError(client.errorString());
        return kFailure;
    }
    int status = 0;
    QObject::connect(&client, &AppLinkClient::disconnected, [&] {
        const bool accepted = client.isAccepted();
        if (!accepted) {
            printError(client.errorString());
        }
        status = accepted ? 0 : kFailure;
        QCoreApplication::exit(status);
    });
    QCoreApplication::exec();
    return status;
}

const Command* findCommand(const QString& name);

// Runs one line of a session over its connection; false when it names no
// command a session runs, or its command fails. Blank lines and comments
// ("# ...") do nothing.
bool runSessionLine(const Context& c, AppLinkClient& client, const QString& line)
{
    QStringList words = QProcess::splitCommand(line);
    if (words.isEmpty() || words.first().startsWith(QLatin1Char('#'))) {
        return true;
    }
    const QString name = words.takeFirst();
    const Command* command = findCommand(name);
    const QStringList ownConnection {"session", "watch", "upload", "cancel", "status", "secret"};
    if (!command || ownConnection.contains(name)) {
        printError(QStringLiteral("%1: not a command of a session (%2)")
                       .arg(name,
                           QStringLiteral("upload, cancel, status and watch connect on their own, and "
                                          "secret reads standard input")));
        return false;
    }
    Context lineContext {c.socketPath, words, c.acceptTimeoutMs, &client};
    return command->run(lineContext) == 0;
}

// The lines of a session's input as it comes in.
class SessionLines
{
public:
    // A command line is short; a longer one is no command of ours.
    static constexpr qsizetype kMaxLine = 1 << 20;

    // Adds what was read and passes on each line it ends. False when the
    // line it leaves open grew over kMaxLine: that line is dropped, the rest
    // of it to come too.
    bool add(QByteArrayView bytes, const std::function<void(const QString&)>& line)
    {
        m_pending.append(bytes);
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QString text = QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 1);
            if (!std::exchange(m_dropping, false)) {
                line(text);
            }
        }
        if (m_pending.size() <= kMaxLine) {
            return true;
        }
        m_pending.clear();
        m_dropping = true;
        return false;
    }

    // The last line when the input ended without a newline after it.
    std::optional<QString> last() const
    {
        if (m_dropping || m_pending.trimmed().isEmpty()) {
            return std::nullopt;
        }
        return QString::fromUtf8(m_pending);
    }

private:
    QByteArray m_pending;
    bool m_dropping = false; // the rest of an over-long line is dropped too
};

// Reads commands, one a line as they are given on the command line (quoted
// with '' or "" where they hold spaces), from standard input and makes their
// calls over one connection that stays open, printing every call the Agent
// makes as watch does. Ends at the end of the input, or when the Agent
// closes the link.
int runSession(Context& c)
{
    QString meetingsPath;
    if (!takeMeetingsOption(c.arguments, &meetingsPath)) {
        return usage("--meetings needs a FILE");
    }
    if (!c.arguments.isEmpty()) {
        return usage("session takes only --meetings FILE");
    }
    AppLinkClient client;
    MeetingsFromFile handler(meetingsPath);
    watchCalls(client, handler);
    if (!connectAccepted(client, c)) {
        return kFailure;
    }
    int status = 0;
    bool linkLost = false;
    QObject::connect(&client, &AppLinkClient::disconnected, [&] {
        linkLost = true;
        QCoreApplication::exit(0);
    });
    // At the end of the input: the Agent answers calls in order, so once it
    // has answered a status request it has said all it had to say to the
    // commands before; the session ends then (or after a few seconds).
    bool draining = false;
    QObject::connect(&client, &AppLinkClient::callReceived, [&](const QString& selector, const QVariantMap&) {
        if (draining && selector == QLatin1String("agentStatus:")) {
            QCoreApplication::exit(0);
        }
    });
    const auto endOfInput = [&] {
        if (!client.requestAgentStatus() || !client.flush()) {
            QCoreApplication::exit(0);
            return;
        }
        draining = true;
        QTimer::singleShot(5000, [] { QCoreApplication::exit(0); });
    };
    const auto runLine = [&](const QString& line) {
        if (!runSessionLine(c, client, line)) {
            status = kFailure;
        }
    };
    SessionLines lines;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            return; // nothing to read after all: the notifier comes again
        }
        if (got <= 0) {
            input.setEnabled(false);
            if (const auto last = lines.last()) {
                runLine(*last);
            }
            endOfInput();
            return;
        }
        if (!lines.add(QByteArrayView(buffer, got), runLine)) {
            printError(QStringLiteral("a line of more than %1 bytes: dropped").arg(SessionLines::kMaxLine));
            status = kFailure;
        }
    });
    QCoreApplication::exec();
    if (linkLost) {
        // terminate --wait ends this way, as the Agent ends.
        if (!client.isAccepted()) {
            printError(client.errorString());
            return kFailure;
        }
        return status;
    }
    client.disconnectFromAgent();
    return status;
}

// identify USER [--trait K=V]... and track EVENT [--user U] [--prop K=V]...
// (arguments as analytics_commands.h reads them).
int runAnalytics(Context& c, const char* subcommand)
{
    QString error;
    const QStringList arguments = QStringList {QLatin1String(subcommand)} + c.arguments;
    std::optional<qv::agentctl::IdentifyCommand> identify;
    std::optional<qv::agentctl::TrackCommand> track;
    if (qstrcmp(subcommand, "identify") == 0) {
        identify = qv::agentctl::parseIdentify(c.arguments, &error);
    } else {
        track = qv::agentctl::parseTrack(c.arguments, &error);
    }
    if (!identify && !track) {
        printError(error);
        return kUsageError;
    }
    return callOnce(c, [&](AppLinkClient& client) {
        return qv::agentctl::runAnalyticsCommand(client, arguments, &error) == 0;
    });
}

int runIdentify(Context& c)
{
    return runAnalytics(c, "identify");
}

int runTrack(Context& c)
{
    return runAnalytics(c, "track");
}

// The settings dump: what an Agent started from this environment reads.
int runConfig(Context& c)
{
    if (!c.arguments.isEmpty()) {
        return usage("config takes no arguments");
    }
    const qv::Settings settings = qv::Settings::load();
    const QStringList lines = settings.report();
    for (const QString& line : lines) {
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    const QList<qv::SettingProblem> problems = settings.problems();
    return std::any_of(
               problems.cbegin(), problems.cend(), [](const qv::SettingProblem& p) { return p.error; })
        ? kFailure
        : 0;
}

int runSecretRow(Context& c)
{
    return qv::agentctl::runSecret(c.arguments);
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
     "                 [--container DIR] [--quiet] FILE...", qv::agentctl::kUploadHelp, runUploadRow,
     "upload files, screen notes and logos for a meeting and follow it"},
    {"cancel", "MEETING", qv::agentctl::kCancelHelp, runCancelRow, "withdraw a meeting's upload"},
    {"status", "[--json]", qv::agentctl::kStatusHelp, runStatusRow,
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
    {"secret", "set|clear KEY", qv::agentctl::kSecretHelp, runSecretRow,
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

} // namespace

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
    for (const Command& command : kCommands) {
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
