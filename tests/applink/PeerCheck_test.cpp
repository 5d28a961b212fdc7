#include "AppLinkFixture.h"
#include "applink/PeerCheck.h"
#include "wire/Frame.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QFile>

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

TEST(PeerCheck, Rules)
{
    const ExecutableLookup runsApp
        = [](pid_t) { return std::optional<QString>(QStringLiteral("/opt/q/app")); };
    const ExecutableLookup unreadable = [](pid_t) { return std::optional<QString>(); };
    const PeerCredentials mine {42, 1000, 1000};
    const PeerCredentials other {43, 1001, 1000};
    const struct
    {
        const char* name;
        std::optional<PeerCredentials> peer;
        QStringList allowed;
        ExecutableLookup lookup;
        bool accepted;
    } cases[] = {
        {"same user, no list", mine, {}, unreadable, true},
        {"other user", other, {}, runsApp, false},
        {"other user running an allowed program", other, {QStringLiteral("/opt/q/app")}, runsApp, false},
        {"no credentials", std::nullopt, {}, runsApp, false},
        {"allowed program", mine, {QStringLiteral("/usr/bin/x"), QStringLiteral("/opt/q/app")}, runsApp,
            true},
        {"allowed program, uncleaned path", mine, {QStringLiteral("/opt//q/./app")}, runsApp, true},
        {"program not listed", mine, {QStringLiteral("/usr/bin/x")}, runsApp, false},
        {"relative entries name nothing", mine, {QStringLiteral("app"), QStringLiteral("q/app")}, runsApp,
            false},
        {"program cannot be read", mine, {QStringLiteral("/opt/q/app")}, unreadable, false},
    };
    for (const auto& c : cases) {
        const PeerVerdict verdict = checkPeer(c.peer, PeerPolicy {1000, c.allowed}, c.lookup);
        EXPECT_EQ(verdict.accepted, c.accepted) << c.name;
        EXPECT_EQ(verdict.reason.isEmpty(), c.accepted) << c.name;
    }
}

TEST(PeerCheck, ExecutableOfThisProcess)
{
    const auto path = executablePath(::getpid());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    EXPECT_FALSE(executablePath(0));
}

class PeerCheckServerTest : public AppLinkFixture
{
protected:
    void SetUp() override { ASSERT_TRUE(socketDir.isValid()); }

    // Connects from this process and says whether the Agent's side offered the
    // connection to its delegate.
    bool connectFromHere()
    {
        const int before = delegate.offered;
        auto socket = rawConnect();
        socket->write(*wire::encodeFrame(wire::encodeCall({QStringLiteral("handshake"), {}, std::nullopt})));
        waitFor(
            [&] { return delegate.offered > before || socket->state() == QLocalSocket::UnconnectedState; });
        return delegate.offered > before;
    }
};

TEST_F(PeerCheckServerTest, AllowedExecutablesAreHonoured)
{
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString link = socketDir.filePath(QStringLiteral("link-to-test-program"));
    ASSERT_TRUE(QFile::link(self, link));
    const struct
    {
        const char* name;
        QStringList allowed;
        bool accepted;
    } cases[] = {
        {"no list", {}, true},
        {"another program", {QStringLiteral("/usr/bin/true")}, false},
        {"this program", {QStringLiteral("/usr/bin/true"), self}, true},
        {"a link to this program", {link}, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        startServer(c.allowed);
        EXPECT_EQ(connectFromHere(), c.accepted) << c.name;
        EXPECT_EQ(log.contains(QStringLiteral("AGENT: app link refused a connection")), !c.accepted)
            << c.name;
        server.reset();
    }
}

TEST_F(PeerCheckServerTest, AnAllowedPeerThatTurnsIntoAnotherProgramIsClosedAtItsNextFrame)
{
    // The process that connects runs this program (allowed) and then becomes
    // /bin/sleep while a child it made before keeps the socket and writes.
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    startServer({self});
    int goExec[2];
    int goWrite[2];
    ASSERT_EQ(::pipe(goExec), 0);
    ASSERT_EQ(::pipe(goWrite), 0);
    const QByteArray path = QFile::encodeName(socketPath());
    const QByteArray frame
        = *wire::encodeFrame(wire::encodeCall({QStringLiteral("handshake"), {}, std::nullopt}));
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        const int fd = connectUnix(path);
        if (fd < 0) {
            ::_exit(11);
        }
        if (::fork() == 0) {
            char go = 0;
            (void)::read(goWrite[0], &go, 1);
            (void)::write(fd, frame.constData(), static_cast<size_t>(frame.size()));
            ::_exit(0);
        }
        char go = 0;
        (void)::read(goExec[0], &go, 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(12);
    }
    ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));
    LogCapture log;
    ASSERT_EQ(::write(goExec[1], "x", 1), 1);
    ASSERT_TRUE(
        waitFor([&] { return executablePath(peer).value_or(QString()).endsWith(QStringLiteral("/sleep")); }));
    ASSERT_EQ(::write(goWrite[1], "x", 1), 1);
    EXPECT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    EXPECT_TRUE(delegate.agent.calls.isEmpty()) << delegate.agent.calls.join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("which is not an allowed program")))
        << log.lines().join('\n').toStdString();
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    for (const int fd : {goExec[0], goExec[1], goWrite[0], goWrite[1]}) {
        ::close(fd);
    }
}

// Runs in a forked child: becomes `uid`, connects, sends a frame and reports
// by its exit status whether the other side answered (0 refused, 1 answered).
[[noreturn]] void connectAs(uid_t uid, const QByteArray& socketPath, const QByteArray& frame)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(10);
    }
    const int fd = connectUnix(socketPath);
    if (fd < 0) {
        ::_exit(11);
    }
    (void)::write(fd, frame.constData(), static_cast<size_t>(frame.size()));
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1); // 0: closed without a frame
    ::_exit(n > 0 ? 1 : 0);
}

TEST_F(PeerCheckServerTest, AnotherUserIsRefusedAndTheLinkThatWasUpStaysUp)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    startServer({});
    auto mainApp = rawConnect();
    ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));

    // Open the folder and the socket to everybody, so that only the peer check stands in the way.
    ASSERT_TRUE(QFile::setPermissions(socketDir.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(QFileInfo(socketPath()).absolutePath(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther));
    ASSERT_EQ(::chmod(QFile::encodeName(socketPath()).constData(), 0666), 0);

    LogCapture log;
    const QByteArray path = QFile::encodeName(socketPath());
    const QByteArray frame
        = *wire::encodeFrame(wire::encodeCall({QStringLiteral("handshake"), {}, std::nullopt}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        connectAs(65534, path, frame);
    }
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the refused peer got a frame; 10/11: the child could not run";
    EXPECT_TRUE(log.contains(QStringLiteral("runs as user 65534, not as user 0")))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(delegate.offered, 1);
    EXPECT_TRUE(delegate.agent.calls.isEmpty());

    mainApp->write(frame);
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(delegate.invalidations, 0);
    EXPECT_EQ(mainApp->state(), QLocalSocket::ConnectedState);
}

} // namespace
} // namespace qv::test
