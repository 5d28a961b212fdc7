#include "core/AgentHarness.h"
#include "platform/SocketFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <sys/stat.h>

// One Agent serves the app link: the real Agent process when the runtime
// folder goes under it (as at logout), and when it is started by hand beside
// the service manager's socket.
namespace qv::test {
namespace {

QString socketFolder(const ScratchHome& home)
{
    return QFileInfo(AgentRun::socketPath(home)).absolutePath();
}

std::optional<ino_t> inodeAt(const QString& path)
{
    struct stat info
    { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_ino;
}

mode_t modeOf(const QString& path)
{
    struct stat info
    { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// The socket's folder removed with what it holds: the Agent makes the folder
// (0700), its lock and its socket again and serves on; a second Agent then
// finds it running and leaves it alone.
TEST(SocketOwnership, ARemovedSocketFolderIsMadeAgainAndTheSameAgentServes)
{
    ScratchHome home;
    AgentRun agent(home);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString socket = AgentRun::socketPath(home);

    ASSERT_TRUE(QDir(socketFolder(home)).removeRecursively());
    EXPECT_TRUE(waitFor([&] { return socketfile::kindAt(socket) == socketfile::Kind::Socket; }, 2000))
        << agent.output().toStdString();
    EXPECT_EQ(modeOf(socketFolder(home)) & 07777, 0700u);
    EXPECT_TRUE(QFileInfo::exists(socket + QStringLiteral(".instance")));
    EXPECT_TRUE(agent.waitForLog(QStringLiteral("made the socket and the instance lock again")))
        << agent.output().toStdString();

    MainAppPeer app(socket);
    EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:"))) << agent.output().toStdString();
    AgentRun second(home);
    EXPECT_EQ(second.waitForExit(), 0) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QLatin1String("another Agent is already running")))
        << second.output().toStdString();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
}

using RuntimeFolderTest = AgentWithS3ServerTest;

// Logout: the runtime folder goes with the socket and the lock, and only the
// session can make it again. The Agent ends in order within 2 s, its waiting
// job kept; the next login's Agent serves and stores the file once.
TEST_F(RuntimeFolderTest, ARemovedRuntimeFolderEndsTheAgentAndTheNextOneStoresItsJobOnce)
{
    const QByteArray bytes = randomBytes(20000, 29);
    const QString file = writeFile(home.file(QStringLiteral("files/notes.bin")), bytes);
    const QString runtime = home.file(QStringLiteral("runtime"));
    QProcessEnvironment refused = bucketEnvironment(server.endpoint(), server.bucket(),
        QLatin1String(S3Server::kAccessKeyId), QStringLiteral("not-the-secret"));
    refused.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("3600000"));
    AgentRun first(home, refused);
    ASSERT_TRUE(first.waitUntilServing()) << first.output().toStdString();
    {
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.waitForCall(QStringLiteral("readyForAppUploads"))) << first.output().toStdString();
        app.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
            {{QStringLiteral("uploadContent"), QVariantList {fileItem(file)}},
                {QStringLiteral("forUserID"), QStringLiteral("u1")},
                {QStringLiteral("meetingID"), QStringLiteral("m1")}});
        ASSERT_TRUE(first.waitForLog(QStringLiteral("Upload error"))) << first.output().toStdString();
    }

    ASSERT_TRUE(QDir(runtime).removeRecursively());
    EXPECT_EQ(first.waitForExit(2000), 0) << first.output().toStdString();
    ASSERT_TRUE(QDir().mkdir(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    AgentRun next(home,
        bucketEnvironment(server.endpoint(), server.bucket(), QLatin1String(S3Server::kAccessKeyId),
            QLatin1String(S3Server::kSecret)));
    ASSERT_TRUE(next.waitUntilServing()) << next.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    EXPECT_TRUE(app.waitForCall(QStringLiteral("uploadSucceeded:"), 30000)) << next.output().toStdString();
    EXPECT_EQ(server.storedObjects(), QList<QByteArray> {bytes});
    EXPECT_EQ(first.waitForExit(0), 0) << "one Agent serves";
    next.signal(SIGTERM);
    EXPECT_EQ(next.waitForExit(), 0);
}

// The service manager's socket unit: systemd-socket-activate listens on the
// socket and, at the first connection, runs the Agent with it (LISTEN_FDS).
class SocketUnit
{
public:
    SocketUnit(const ScratchHome& home, const QString& socket)
    {
        const QString activate = QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"));
        if (activate.isEmpty()) {
            return;
        }
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("unreachable"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // It hands the Agent only the variables named with -E, as the service
        // manager hands only the unit's.
        QStringList arguments {QStringLiteral("-l"), socket};
        for (const QString& key : environment.keys()) {
            arguments << QStringLiteral("-E") << key;
        }
        m_process.start(activate, arguments << QStringLiteral(QV_AGENT_BINARY));
        m_listening = m_process.waitForStarted(10000)
            && waitFor([&] { return socketfile::kindAt(socket) == socketfile::Kind::Socket; }, 10000);
    }
    ~SocketUnit()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    SocketUnit(const SocketUnit&) = delete;
    SocketUnit& operator=(const SocketUnit&) = delete;

    bool isListening() const { return m_listening; }
    std::string output() { return QString::fromUtf8(m_output += m_process.readAll()).toStdString(); }
    // SIGTERM to the activated Agent, unless it ends by itself within the
    // time; its exit code.
    std::optional<int> stop(int waitMs = 0)
    {
        if (!m_process.waitForFinished(waitMs)) {
            m_process.terminate();
            m_process.waitForFinished(10000);
        }
        if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit) {
            return std::nullopt;
        }
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_listening = false;
};

bool canActivate()
{
    return !QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate")).isEmpty();
}

// Started by hand (an autostart entry) while the service manager listens on
// the socket: the socket stays as it is, the Agent exits 0, and the next
// connection is served by the Agent the service manager starts.
TEST(SocketOwnership, ADirectStartBesideTheServiceManagersSocketLeavesItAlone)
{
    if (!canActivate()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    ScratchHome home;
    const QString socket = AgentRun::socketPath(home);
    ASSERT_TRUE(QDir().mkdir(socketFolder(home)));
    QFile::setPermissions(socketFolder(home), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SocketUnit unit(home, socket);
    ASSERT_TRUE(unit.isListening()) << unit.output();
    const std::optional<ino_t> before = inodeAt(socket);

    AgentRun direct(home);
    EXPECT_EQ(direct.waitForExit(10000), 0) << direct.output().toStdString();
    EXPECT_TRUE(direct.output().contains(QLatin1String("is served already")))
        << direct.output().toStdString();
    EXPECT_EQ(inodeAt(socket), before) << "the socket stays the service manager's";

    MainAppPeer app(socket);
    EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:"), 20000)) << unit.output();
    EXPECT_EQ(inodeAt(socket), before);
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

// The socket unit's socket takes the place of a running Agent's own (the
// unit started after it): that Agent ends in order, leaving the unit's file,
// and the Agent started for the main app's connection takes the lock and
// serves it.
TEST(SocketOwnership, AnAgentWhoseSocketTheServiceManagerTookEndsForTheActivatedOne)
{
    if (!canActivate()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    ScratchHome home;
    const QString socket = AgentRun::socketPath(home);
    AgentRun first(home);
    ASSERT_TRUE(first.waitUntilServing()) << first.output().toStdString();
    // Held still meanwhile, so that it sees the replacement done.
    first.signal(SIGSTOP);
    ASSERT_TRUE(QFile::remove(socket));
    SocketUnit unit(home, socket);
    first.signal(SIGCONT);
    ASSERT_TRUE(unit.isListening()) << unit.output();
    const std::optional<ino_t> unitSocket = inodeAt(socket);

    EXPECT_EQ(first.waitForExit(5000), 0) << first.output().toStdString();
    EXPECT_EQ(inodeAt(socket), unitSocket) << first.output().toStdString();
    MainAppPeer app(socket);
    EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:"), 20000)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

// Started for a socket while another Agent holds the lock and stays: the
// activated Agent waits for the lock a while, then exits 0 (so Restart= does
// not start it again), and the running Agent serves on.
TEST(SocketOwnership, AnActivatedAgentThatFindsAnotherRunningExitsZero)
{
    if (!canActivate()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    ScratchHome home;
    AgentRun first(home);
    ASSERT_TRUE(first.waitUntilServing()) << first.output().toStdString();
    const QString unitSocket = home.file(QStringLiteral("unit/agent.socket"));
    ASSERT_TRUE(QDir().mkdir(home.file(QStringLiteral("unit"))));
    SocketUnit unit(home, unitSocket);
    ASSERT_TRUE(unit.isListening()) << unit.output();

    QLocalSocket waiting;
    waiting.connectToServer(unitSocket);
    ASSERT_TRUE(waiting.waitForConnected(5000));
    EXPECT_EQ(unit.stop(15000), 0) << unit.output();
    EXPECT_NE(unit.output().find("another Agent has kept the lock"), std::string::npos) << unit.output();
    MainAppPeer app(AgentRun::socketPath(home));
    EXPECT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:"))) << first.output().toStdString();
}

} // namespace
} // namespace qv::test
