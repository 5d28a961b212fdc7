#include "core/AgentHarness.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

// The Agent's secrets in a real GNOME Keyring: each KeyringChild test runs in
// a session bus of its own (dbus-run-session), with gnome-keyring-daemon's
// login collection made and unlocked from standard input.
namespace qv::test {
namespace {

constexpr char kPassword[] = "keyring-password";
constexpr char kWriteKey[] = "wk-7f3c9a1e5b";
constexpr char kInsideVariable[] = "QV_TEST_INSIDE_BUS_SESSION";

QString keyringMissing()
{
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            return QStringLiteral("needs %1").arg(QLatin1String(program));
        }
    }
    return {};
}

// Runs one KeyringChild test in a new session bus; its output and whether it passed.
void runInBusSession(const char* name)
{
    const QString missing = keyringMissing();
    if (!missing.isEmpty()) {
        GTEST_SKIP() << missing.toStdString();
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kInsideVariable), QStringLiteral("1"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start(QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")),
        {QStringLiteral("--"), QCoreApplication::applicationFilePath(),
            QStringLiteral("--gtest_filter=KeyringChild.") + QLatin1String(name)});
    ASSERT_TRUE(child.waitForStarted(10000));
    const auto group = static_cast<pid_t>(child.processId());
    const bool finished = child.waitForFinished(240000);
    const QString output = QString::fromUtf8(child.readAll());
    // The keyring daemon and whatever else the session started end with it.
    ::kill(-group, SIGKILL);
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

class KeyringChild : public AgentWithS3ServerTest
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet(kInsideVariable)) {
            GTEST_SKIP() << "runs inside KeyringTest's session bus";
        }
        AgentWithS3ServerTest::SetUp();
        QDir().mkpath(home.file(QStringLiteral("runtime")));
        QFile::setPermissions(home.file(QStringLiteral("runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Makes the login collection (the default one) and unlocks it.
        ASSERT_TRUE(unlock({})) << "gnome-keyring-daemon did not start";
    }

    // Runs the keyring daemon with the password on standard input: a first
    // one, or (replace) one that takes over from the running daemon and
    // unlocks the login collection it finds on disk.
    bool unlock(const QStringList& more)
    {
        QProcess daemon;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(
            QStringLiteral("GNOME_KEYRING_CONTROL"), runtimeDir() + QStringLiteral("/keyring"));
        daemon.setProcessEnvironment(environment);
        daemon.start(QStringLiteral("gnome-keyring-daemon"),
            QStringList {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"),
                QStringLiteral("--daemonize")}
                + more);
        daemon.write(kPassword);
        daemon.closeWriteChannel();
        return daemon.waitForFinished(20000) && daemon.exitCode() == 0
            && waitFor([] { return secretServiceAnswers(); }, 20000);
    }

    // Whether the daemon owns the service's name yet. Asked of the bus, not of
    // the service: a call to the service before its daemon has taken the name
    // would have the bus start a second daemon, which has no login collection.
    static bool secretServiceAnswers()
    {
        QProcess send;
        send.start(QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                QStringLiteral("string:org.freedesktop.secrets")});
        return send.waitForFinished(10000) && send.exitCode() == 0
            && send.readAllStandardOutput().contains("boolean true");
    }

    static void lockLogin()
    {
        QProcess send;
        send.start(QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
        ASSERT_TRUE(send.waitForFinished(20000));
        ASSERT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    }

    static QString runtimeDir() { return qEnvironmentVariable("XDG_RUNTIME_DIR"); }

    // agentctl secret with the secret on standard input; its exit code.
    static int agentctlSecret(const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess ctl;
        ctl.start(QStringLiteral(QV_AGENTCTL_BINARY), QStringList {QStringLiteral("secret")} + arguments);
        ctl.write(input);
        ctl.closeWriteChannel();
        ctl.waitForFinished(30000);
        return ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
    }

    // The Agent against the bucket through a recording proxy, its secrets
    // left to the Secret Service.
    QProcessEnvironment agentEnvironment(const S3FaultProxy& proxy) const
    {
        QProcessEnvironment environment = bucketEnvironment(
            proxy.endpoint(), server.bucket(), QLatin1String(S3Server::kAccessKeyId), QString());
        environment.insert(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY"), QString());
        return environment;
    }

    QProcess* startUpload(const QString& meeting, const QString& file)
    {
        auto* ctl = new QProcess;
        m_uploads.emplace_back(ctl);
        ctl->start(QStringLiteral(QV_AGENTCTL_BINARY),
            {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
                QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"), meeting,
                QStringLiteral("--quiet"), file});
        return ctl;
    }

    std::vector<std::unique_ptr<QProcess>> m_uploads;
};

class KeyringTest : public ::testing::Test
{ };

// agentctl stores the S3 secret and the write key; the Agent, given neither,
// takes both from the keyring and signs with the S3 secret (s3rver checks
// the signature). Neither secret shows in the log, and the write key is in
// neither the arguments nor the environment of the child the Agent starts.
TEST_F(KeyringTest, TheAgentSignsWithASecretStoredByAgentctl)
{
    runInBusSession("TheAgentSignsWithASecretStoredByAgentctl");
}

TEST_F(KeyringChild, TheAgentSignsWithASecretStoredByAgentctl)
{
    ASSERT_EQ(agentctlSecret({QStringLiteral("set"), QStringLiteral("s3.secret_access_key")},
                  QByteArray(S3Server::kSecret) + "\n"),
        0);
    ASSERT_EQ(agentctlSecret({QStringLiteral("set"), QStringLiteral("analytics.write_key")}, kWriteKey), 0);
    EXPECT_EQ(agentctlSecret({QStringLiteral("set"), QStringLiteral("s3.bucket")}, "x"), 2);

    // A stand-in for dig that records how it was started.
    const QString record = home.file(QStringLiteral("dig-record"));
    const QString dig = home.file(QStringLiteral("dig"));
    writeFile(dig,
        "#!/bin/sh\ncat /proc/$$/cmdline /proc/$$/environ > '" + record.toUtf8() + "'\necho 192.0.2.7\n");
    QFile::setPermissions(dig, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    S3FaultProxy proxy(server.port());
    QProcessEnvironment environment = agentEnvironment(proxy);
    environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("reachable"));
    environment.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), dig);
    environment.insert(QStringLiteral("QUORVANDEL_LOOKUP_GEOLOCATION_HOST"), QStringLiteral("127.0.0.1:9"));
    environment.insert(QStringLiteral("QUORVANDEL_ANALYTICS_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();

    QDir().mkpath(home.file(QStringLiteral("files")));
    const QString file = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), "%PDF-1.4\n%%EOF\n");
    QProcess* ctl = startUpload(QStringLiteral("m1"), file);
    ASSERT_TRUE(waitFor([&] { return ctl->state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(ctl->exitCode(), 0) << ctl->readAllStandardError().toStdString();
    EXPECT_EQ(proxy.requests("PUT", {}).size(), 1);
    ASSERT_TRUE(waitFor([&] { return QFileInfo(record).size() > 0; }, 20000)) << agent.output().toStdString();

    const QString log = agent.output();
    EXPECT_TRUE(log.contains(QLatin1String("s3.secret_access_key is read from the Secret Service")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("analytics.write_key is read from the Secret Service")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(kWriteKey))) << log.toStdString();
    QFile started(record);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    const QByteArray argumentsAndEnvironment = started.readAll();
    EXPECT_TRUE(argumentsAndEnvironment.contains("HOME=")); // the record holds the environment
    EXPECT_FALSE(argumentsAndEnvironment.contains(kWriteKey));

    // clear takes it out again: a new Agent has no write key.
    agent.signal(SIGTERM);
    agent.waitForExit();
    EXPECT_EQ(agentctlSecret({QStringLiteral("clear"), QStringLiteral("analytics.write_key")}), 0);
    AgentRun second(home, environment);
    ASSERT_TRUE(second.waitUntilServing()) << second.output().toStdString();
    ASSERT_TRUE(second.waitForLog(QStringLiteral("s3.secret_access_key is read from the Secret Service")));
    EXPECT_FALSE(second.output().contains(QLatin1String("analytics.write_key is read")));
}

// With the collection locked the Agent waits: the upload handed over sends
// nothing, unsigned or signed, until the keyring is unlocked; then it goes
// through.
TEST_F(KeyringTest, NothingIsSentUntilTheKeyringIsUnlocked)
{
    runInBusSession("NothingIsSentUntilTheKeyringIsUnlocked");
}

TEST_F(KeyringChild, NothingIsSentUntilTheKeyringIsUnlocked)
{
    ASSERT_EQ(agentctlSecret({QStringLiteral("set"), QStringLiteral("s3.secret_access_key")},
                  QByteArray(S3Server::kSecret)),
        0);
    lockLogin();

    S3FaultProxy proxy(server.port());
    AgentRun agent(home, agentEnvironment(proxy));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("is locked; waiting for it to be unlocked")))
        << agent.output().toStdString();
    QDir().mkpath(home.file(QStringLiteral("files")));
    const QString file = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), "%PDF-1.4\n%%EOF\n");
    QProcess* ctl = startUpload(QStringLiteral("m1"), file);
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("waits for s3.secret_access_key from the Secret Service")))
        << agent.output().toStdString();
    // A few of the Agent's asks go by.
    waitFor([] { return false; }, 3500);
    EXPECT_EQ(proxy.requests().size(), 0);
    EXPECT_EQ(ctl->state(), QProcess::Running);

    ASSERT_TRUE(unlock({QStringLiteral("--replace")}));
    ASSERT_TRUE(waitFor([&] { return ctl->state() == QProcess::NotRunning; }, 60000))
        << agent.output().toStdString();
    EXPECT_EQ(ctl->exitCode(), 0) << ctl->readAllStandardError().toStdString()
                                  << agent.output().toStdString();
    EXPECT_EQ(proxy.requests("PUT", {}).size(), 1);
}

} // namespace
} // namespace qv::test
