#include "AppLinkClient.h"
#include "CommandContext.h"
#include "Commands.h"
#include "Output.h"
#include "Records.h"
#include "analytics_commands.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <optional>

// The commands that make one call of the main app's: the state it pushes
// (login, meeting, agenda, meetings, storage), its greeting, log lines and
// analytics.
namespace qv::agentctl {

namespace {

// identify USER [--trait K=V]... and track EVENT [--user U] [--prop K=V]...
// (arguments as analytics_commands.h reads them).
int runAnalytics(Context& c, const char* subcommand)
{
    QString error;
    const QStringList arguments = QStringList {QLatin1String(subcommand)} + c.arguments;
    std::optional<IdentifyCommand> identify;
    std::optional<TrackCommand> track;
    if (qstrcmp(subcommand, "identify") == 0) {
        identify = parseIdentify(c.arguments, &error);
    } else {
        track = parseTrack(c.arguments, &error);
    }
    if (!identify && !track) {
        printError(error);
        return kUsageError;
    }
    return callOnce(
        c, [&](AppLinkClient& client) { return runAnalyticsCommand(client, arguments, &error) == 0; });
}

} // namespace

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
    const auto meetings = readRecords(c.arguments[0], &error);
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

int runIdentify(Context& c)
{
    return runAnalytics(c, "identify");
}

int runTrack(Context& c)
{
    return runAnalytics(c, "track");
}

} // namespace qv::agentctl
