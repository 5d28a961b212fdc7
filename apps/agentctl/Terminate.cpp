#include "AppLinkClient.h"
#include "CommandContext.h"
#include "Commands.h"
#include "Output.h"
#include "foundation/AppLinkSocket.h"

#include <QDeadlineTimer>
#include <QThread>

#include <optional>

// terminate: asks the Agent to end and, with --wait, waits for its process to.
namespace qv::agentctl {

namespace {

// terminate --wait: the Agent had not ended by --timeout; a newer connection took the link.
constexpr int kTimedOut = 3;
constexpr int kLinkTaken = 4;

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

} // namespace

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

} // namespace qv::agentctl
