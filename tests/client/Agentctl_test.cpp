#include "applink/AppLinkFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {
namespace {

struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

class AgentctlTest : public AppLinkFixture
{
protected:
    // Runs agentctl against the fixture's listener while the test serves it.
    ToolRun agentctl(const QStringList& arguments, bool withSocket = true)
    {
        // A QProcess that is destroyed kills a program still running, so a tool that outlasts the
        // wait below does not outlive this call.
        QProcess process;
        // The option goes before the subcommand. Tests that name another socket pass withSocket as
        // false and put their own --socket in the arguments.
        process.start(QStringLiteral(QV_AGENTCTL_BINARY),
            withSocket ? QStringList {QStringLiteral("--socket"), socketPath()} + arguments : arguments);
        EXPECT_TRUE(process.waitForStarted());
        // Blocking in waitForFinished would keep the fixture from answering the tool, and both
        // would wait for each other.
        EXPECT_TRUE(waitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
    }
};

TEST_F(AgentctlTest, EachSubcommandMakesItsCall)
{
    const QString json = writeFile(home.file(QStringLiteral("meetings.json")),
        R"([{"id": "m1", "title": "Standup", "startDate": "2026-12-18T09:00:00Z"}])");
    // A row names its exit status only where it is not 0. The storage row's limit is 2 to the
    // power of 40, so a limit cut to 32 bits would arrive as 0 and fail the row.
    const struct
    {
        QStringList arguments;
        // Null leaves the call to the checks after the loop, which look at parts of it instead of
        // the whole line.
        const char* call;
        int exitCode = 0;
    } cases[] = {
        // This stand-in never answers a handshake: agentctl says so.
        {{QStringLiteral("handshake")}, "handshake", 1},
        {{QStringLiteral("login")}, "setIsLoggedIn: true"},
        {{QStringLiteral("logout")}, "setIsLoggedIn: false"},
        {{QStringLiteral("meeting"), QStringLiteral("on")}, "setInMeeting: true"},
        {{QStringLiteral("agenda"), QStringLiteral("Budget")}, "setNextAgendaPoint: {title = Budget}"},
        {{QStringLiteral("agenda"), QStringLiteral("--none")}, "setNextAgendaPoint: (null)"},
        {{QStringLiteral("agenda-flags"), QStringLiteral("--notifications")},
            "setHasAgendaTimes:usesNotifications: false true"},
        {{QStringLiteral("storage"), QStringLiteral("1024"), QStringLiteral("1099511627776")},
            "setUserStorageUsage:limit: 1024 1099511627776"},
        {{QStringLiteral("log"), QStringLiteral("--error"), QStringLiteral("disk full")},
            "agentLog:debug:error: disk full false true"},
        {{QStringLiteral("terminate")}, "terminateWhenPossible"},
        {{QStringLiteral("meetings"), json}, nullptr},
    };
    for (const auto& c : cases) {
        // Without this the call of the row before would satisfy waitForCalls(1) at once.
        delegate.agent.calls.clear();
        const ToolRun run = agentctl(c.arguments);
        const std::string label = c.arguments.join(' ').toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << label << ": " << run.err.toStdString();
        ASSERT_TRUE(waitForCalls(1)) << label;
        if (c.call) {
            // Comparing the whole list also fails a row that makes a second call.
            EXPECT_EQ(delegate.agent.calls, QStringList {QLatin1String(c.call)}) << label;
        }
    }
    // The meetings file's date is a date on the wire.
    EXPECT_TRUE(delegate.agent.calls.value(0).startsWith(QStringLiteral("updateUpcomingMeetings: ({")));
    // The list holds what the last pass left in it, so the meetings row has to stay last in the
    // table.
    EXPECT_TRUE(delegate.agent.calls.value(0).contains(QStringLiteral("2026-12-18")))
        << delegate.agent.calls.value(0).toStdString();
}

TEST_F(AgentctlTest, UsageErrorsAndAMissingAgentFailClearly)
{
    // Nothing creates this path, so the connection itself fails: status 1, as against 2 for a
    // wrong command line.
    const QString missing = socketDir.filePath(QStringLiteral("nobody.socket"));
    const ToolRun none = agentctl({QStringLiteral("--socket"), missing, QStringLiteral("login")}, false);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains(QStringLiteral("no Agent is listening on ") + missing))
        << none.err.toStdString();

    // The last three show the rules of --timeout: it needs --wait even when its number is good, it
    // must be a number, and 0 is refused.
    for (const QStringList& bad : {QStringList {QStringLiteral("meeting"), QStringLiteral("maybe")},
             QStringList {QStringLiteral("storage"), QStringLiteral("lots")},
             QStringList {QStringLiteral("frobnicate")},
             QStringList {QStringLiteral("terminate"), QStringLiteral("--timeout"), QStringLiteral("5")},
             QStringList {QStringLiteral("terminate"), QStringLiteral("--wait"), QStringLiteral("--timeout"),
                 QStringLiteral("soon")},
             QStringList {QStringLiteral("terminate"), QStringLiteral("--wait"), QStringLiteral("--timeout"),
                 QStringLiteral("0")}}) {
        EXPECT_EQ(agentctl(bad).exitCode, 2) << bad.join(' ').toStdString();
    }
    // The command line is right and the JSON parses; it is the date in it that cannot be read,
    // hence status 1 and not 2.
    const QString badDates
        = writeFile(home.file(QStringLiteral("bad.json")), R"([{"startDate": "tomorrow"}])");
    const ToolRun dates = agentctl({QStringLiteral("meetings"), badDates});
    EXPECT_EQ(dates.exitCode, 1);
    EXPECT_TRUE(dates.err.contains(QStringLiteral("ISO 8601"))) << dates.err.toStdString();

    const ToolRun help = agentctl({QStringLiteral("watch"), QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("upcoming meetings")));
    // The list is not cleared in this test, so this covers each run above: none got as far as
    // making a call.
    EXPECT_TRUE(delegate.agent.calls.isEmpty());
}

// Runs in a forked child: becomes `uid`, serves a socket at `path`, takes one
// connection and reports by its exit status whether anything arrived on it
// (0 nothing, 1 bytes; 10 and up: the child could not serve).
[[noreturn]] void serveAs(uid_t uid, const QByteArray& path)
{
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(10);
    }
    // A failed socket gives -1, which bind refuses, so that case ends in status 11 too.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0
        || ::chmod(path.constData(), 0777) != 0) {
        ::_exit(11);
    }
    ::alarm(20);
    // If nobody connects, the alarm ends the child by a signal, and the parent sees that it did
    // not exit by itself.
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0) {
        ::_exit(12);
    }
    char buffer[64];
    const ssize_t n = ::read(peer, buffer, sizeof buffer); // 0: closed with nothing sent
    ::_exit(n > 0 ? 1 : 0);
}

TEST_F(AgentctlTest, RefusesASocketServedByAnotherUser)
{
    // Both the chown below and the change of user in the child need root.
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to serve a socket as another user";
    }
    // A folder another user may write to, as a shared runtime folder would be.
    const QString folder = socketDir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Others get search permission but no listing: the child must pass through this directory to
    // bind in the folder below it.
    ASSERT_EQ(::chmod(QFile::encodeName(socketDir.path()).constData(), 0711), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    const QString impostor = folder + QStringLiteral("/agent.socket");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // It leaves through _exit, so the child does not run on into the test or repeat the
        // parent's cleanup.
        serveAs(65534, QFile::encodeName(impostor));
    }
    // The path appears when the child binds.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(impostor); }));

    const ToolRun run = agentctl({QStringLiteral("--socket"), impostor, QStringLiteral("login")}, false);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("served by user 65534"))) << run.err.toStdString();
    int status = -1;
    // Polling with WNOHANG keeps the wait bounded. A child that hangs is killed and then reaped,
    // so none is left behind.
    if (!waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // The exit status has a meaning only after a normal exit; a child ended by SIGKILL or its
    // alarm fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the impostor got bytes; 10 and up: it could not serve";
}

TEST_F(AgentctlTest, WatchPrintsEveryCallAndAnswersMeetingsFromItsFile)
{
    const QString json = writeFile(
        home.file(QStringLiteral("meetings.json")), R"([{"id": "m2", "startDate": "2026-12-18T10:00:00Z"}])");
    QProcess watch;
    watch.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), socketPath(), QStringLiteral("watch"), QStringLiteral("--meetings"),
            json});
    ASSERT_TRUE(waitFor([&] { return delegate.app != nullptr; }));
    QList<QVariantList> answers;
    // The line break tests the output format: it must be printed as an escape, since one call
    // takes one line.
    delegate.app->agentLog(QStringLiteral("two\nlines"), false, true);
    delegate.app->agentUpcomingMeetings([&](const QVariantList& meetings) { answers.append(meetings); });
    delegate.app->agentCanTerminate(true);
    ASSERT_TRUE(waitFor([&] { return answers.size() == 1; }));
    // The file holds the date as text, but the answer must carry it as a date, compared here as a
    // point in time.
    EXPECT_EQ(answers[0].value(0).toMap().value(QStringLiteral("startDate")).toDateTime(),
        QDateTime::fromString(QStringLiteral("2026-12-18T10:00:00Z"), Qt::ISODate));

    QString out;
    ASSERT_TRUE(waitFor([&] {
        // Each read empties the buffer and may end in the middle of a line, so the pieces are
        // joined. Four line ends are the greeting readyForAppUploads and the three calls above.
        out += QString::fromUtf8(watch.readAllStandardOutput());
        return out.count(QLatin1Char('\n')) >= 4;
    }));
    EXPECT_EQ(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        (QStringList {QStringLiteral("readyForAppUploads"),
            QStringLiteral("agentLog:debug:error: \"two\\nlines\" false true"),
            QStringLiteral("agentUpcomingMeetings:"), QStringLiteral("agentCanTerminate: true")}));

    // The watcher ends with the link.
    server.reset();
    ASSERT_TRUE(waitFor([&] { return watch.state() == QProcess::NotRunning; }));
    EXPECT_EQ(watch.exitCode(), 0);
}

// A session makes every command's call over one connection that lasts until
// its input ends, so that the state the calls set (a meeting) stays.
TEST_F(AgentctlTest, ASessionKeepsOneConnectionForItsCommands)
{
    QProcess session;
    session.start(QStringLiteral(QV_AGENTCTL_BINARY),
        {QStringLiteral("--socket"), socketPath(), QStringLiteral("session")});
    ASSERT_TRUE(session.waitForStarted());
    // Three commands that work, an empty line and a comment to pass over, then two lines that
    // fail. The quotes keep the space inside one argument.
    session.write(
        "login\nmeeting on\nagenda \"Budget review\"\n\n# a comment\nupload Agenda.pdf\nmeeting maybe\n");
    ASSERT_TRUE(waitForCalls(3)) << session.readAllStandardError().toStdString();
    EXPECT_EQ(delegate.agent.calls,
        (QStringList {
            "setIsLoggedIn: true", "setInMeeting: true", "setNextAgendaPoint: {title = Budget review}"}));
    // It prints the Agent's calls as watch does, and the link stays open.
    QString out;
    ASSERT_TRUE(waitFor([&] {
        out += QString::fromUtf8(session.readAllStandardOutput());
        return out.contains("readyForAppUploads");
    }));
    // Three commands and still one connection offered, with none invalidated.
    EXPECT_EQ(delegate.offered, 1);
    EXPECT_EQ(delegate.invalidations, 0);
    EXPECT_EQ(session.state(), QProcess::Running);

    session.write("meeting off\n");
    // Qt closes the channel after the pending bytes are written, so the last command is read
    // before the end of input.
    session.closeWriteChannel();
    ASSERT_TRUE(waitFor([&] { return session.state() == QProcess::NotRunning; }, 10000));
    // Last, the status request whose answer tells that the Agent has said all it had to.
    EXPECT_EQ(delegate.agent.calls.mid(delegate.agent.calls.size() - 2),
        (QStringList {"setInMeeting: false", "requestAgentStatus"}));
    EXPECT_EQ(delegate.offered, 1);
    // The lines it could not run make the exit status 1, and say why.
    EXPECT_EQ(session.exitCode(), 1);
    // The whole run's errors are still here: the read in the message of the earlier assertion is
    // evaluated only if that assertion fails.
    const QString err = QString::fromUtf8(session.readAllStandardError());
    EXPECT_TRUE(err.contains("upload: not a command of a session")) << err.toStdString();
    EXPECT_TRUE(err.contains("meeting takes on or off")) << err.toStdString();
    // The tool's exit can be noticed before the listener sees its connection close, hence the
    // wait.
    EXPECT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
}

} // namespace
} // namespace qv::test
