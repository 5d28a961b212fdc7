#include "AppLinkClient.h"
#include "CommandContext.h"
#include "Commands.h"
#include "Output.h"
#include "Records.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>
#include <utility>

// watch and session: the commands that stay connected, print every call the
// Agent makes and answer its request for the upcoming meetings from a file;
// a session also makes the calls of the commands it reads.
namespace qv::agentctl {

namespace {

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
        const auto meetings = readRecords(m_path, &error);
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

} // namespace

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

} // namespace qv::agentctl
