#include "core/AgentHarness.h"
#include "support/HttpRecorder.h"

#include <QFile>
#include <QLocalSocket>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qv::test {
namespace {

struct ProgramRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs one of the programs to its end in the scratch home with extra variables.
ProgramRun runProgram(const QString& program, const QStringList& arguments, const ScratchHome& home,
    const QProcessEnvironment& extra)
{
    QProcessEnvironment environment = home.environment();
    for (const QString& key : extra.keys()) {
        environment.insert(key, extra.value(key));
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted());
    EXPECT_TRUE(waitFor([&] { return process.state() == QProcess::NotRunning; }, 60000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError())};
}

QProcessEnvironment withConfig(
    const QString& conf, std::initializer_list<std::pair<const char*, QString>> more = {})
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUORVANDEL_AGENT_CONFIG"), conf);
    for (const auto& [name, value] : more) {
        environment.insert(QLatin1String(name), value);
    }
    return environment;
}

// A typo in s3.secure keeps the Agent from starting: it says which value of
// which setting is wrong and ends with its own exit status, and the store
// never sees a request, plain or otherwise.
TEST(AgentSettings, ABooleanTypoInS3SecureNeverSendsPlainHttp)
{
    ScratchHome home;
    HttpRecorder recorder;
    recorder.answerAll(200, "");
    const QString conf = writeFile(home.file(QStringLiteral("agent.conf")),
        QStringLiteral(
            "[s3]\nsecure = ture\naddressing = path\nbucket = b\nendpoint = %1\naccess_key_id = K\n")
            .arg(recorder.hostAndPort())
            .toUtf8());
    const QProcessEnvironment environment
        = withConfig(conf, {{"QUORVANDEL_S3_SECRET_ACCESS_KEY", QStringLiteral("S")}});
    AgentRun agent(home, environment);
    if (agent.waitUntilServing()) {
        // It started after all: hand it a file as the main app does.
        const QString file = writeFile(home.file(QStringLiteral("files/Agenda.pdf")), "%PDF-1.4\n%%EOF\n");
        runProgram(QStringLiteral(QV_AGENTCTL_BINARY),
            {QStringLiteral("--socket"), AgentRun::socketPath(home), QStringLiteral("upload"),
                QStringLiteral("--user"), QStringLiteral("u1"), QStringLiteral("--meeting"),
                QStringLiteral("m1"), QStringLiteral("--quiet"), file},
            home, environment);
    }
    EXPECT_EQ(recorder.count(), 0);
    EXPECT_EQ(recorder.connections(), 0);
    EXPECT_EQ(agent.waitForExit(), 5);
    const QString log = agent.output();
    EXPECT_TRUE(
        log.contains(QStringLiteral("AGENT: error: s3.secure \"ture\" (from file %1) is not allowed: "
                                    "s3.secure takes true or false (also 1/0, yes/no, on/off); the Agent "
                                    "does not start")
                         .arg(conf)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ending with exit status 5"))) << log.toStdString();
}

// Values that are wrong but not dangerous: the Agent starts, and its log,
// `agentctl config` and `quorvandel-agent --check-config` name each one.
TEST(AgentSettings, TheLogAndTheSettingsDumpNameEachBadValueUnknownKeyAndReadableSecretFile)
{
    ScratchHome home;
    const QString secretFile = writeFile(home.file(QStringLiteral("s3.key")), "FILE-SECRET-4242\n");
    ASSERT_EQ(::chmod(QFile::encodeName(secretFile).constData(), 0644), 0);
    const QString conf = writeFile(home.file(QStringLiteral("agent.conf")),
        QStringLiteral("[s3]\nmax_rate = 2MB/s\nsecur = false\nsecret_access_key_file = %1\n")
            .arg(secretFile)
            .toUtf8());
    const QProcessEnvironment environment = withConfig(conf, {{"QUORVANDEL_S3_BUCKT", QStringLiteral("b")}});
    const QStringList problems = {
        QStringLiteral(
            "error: s3.max_rate \"2MB/s\" (from file %1) is not allowed: s3.max_rate takes a number of "
            "bytes with an optional unit k, M, G or T (powers of 1024), such as 64MiB, 16M or 1048576; "
            "the default \"0\" is used")
            .arg(conf),
        QStringLiteral(
            "warning: s3.secret_access_key_file %1 may be read by others (mode 0644): chmod 600 %1")
            .arg(secretFile),
        QStringLiteral(
            "warning: s3.secur (from file %1) is not a setting and is ignored; the nearest setting is "
            "s3.secure")
            .arg(conf),
        QStringLiteral(
            "warning: the variable QUORVANDEL_S3_BUCKT is not a setting and is ignored; the nearest is "
            "QUORVANDEL_S3_BUCKET"),
    };

    {
        AgentRun agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        const QStringList log = agent.logMessages();
        for (const QString& problem : problems) {
            EXPECT_EQ(log.filter(QStringLiteral("AGENT: ") + problem).size(), 1)
                << problem.toStdString() << "\n"
                << log.join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_FALSE(log.join(QLatin1Char('\n')).contains(QStringLiteral("FILE-SECRET-4242")));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }

    const ProgramRun ctl
        = runProgram(QStringLiteral(QV_AGENTCTL_BINARY), {QStringLiteral("config")}, home, environment);
    const ProgramRun check
        = runProgram(QStringLiteral(QV_AGENT_BINARY), {QStringLiteral("--check-config")}, home, environment);
    EXPECT_EQ(ctl.exitCode, 1) << ctl.err.toStdString();
    EXPECT_EQ(check.exitCode, 5) << check.err.toStdString();
    EXPECT_EQ(check.out, ctl.out);
    const QStringList lines = ctl.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : problems
            + QStringList {QStringLiteral("s3.max_rate = \"2MB/s\" (file %1)").arg(conf),
                QStringLiteral("s3.secret_access_key = set (the file of s3.secret_access_key_file)"),
                QStringLiteral("s3.secret_access_key_file = \"%1\" (file %2)").arg(secretFile, conf),
                QStringLiteral("s3.bucket = \"quorvandel\" (default)")}) {
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << ctl.out.toStdString();
    }
    EXPECT_FALSE(ctl.out.contains(QStringLiteral("FILE-SECRET-4242")));

    // Without errors both exit 0; warnings alone do not count.
    writeFile(conf, "[s3]\nsecur = false\n");
    EXPECT_EQ(runProgram(QStringLiteral(QV_AGENTCTL_BINARY), {QStringLiteral("config")}, home, environment)
                  .exitCode,
        0);
    EXPECT_EQ(
        runProgram(QStringLiteral(QV_AGENT_BINARY), {QStringLiteral("--check-config")}, home, environment)
            .exitCode,
        0);
}

// log.level: the start-up steps are info, the menu's lines debug, Qt's
// warning about the X11 tray signal is no line at all above debug.
TEST(AgentSettings, LogLevelKeepsMenuChatterForDebugAndTheStartUpStepsAtInfo)
{
    const struct
    {
        const char* level; // empty: the default
        bool steps;
        bool menu;
    } cases[] = {
        {"", true, false},
        {"info", true, false},
        {"debug", true, true},
        {"error", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ScratchHome home;
        QProcessEnvironment environment;
        if (*c.level) {
            environment.insert(QStringLiteral("QUORVANDEL_LOG_LEVEL"), QLatin1String(c.level));
        }
        AgentRun agent(home, environment);
        // At the error level no line says the Agent serves: the socket tells,
        // once it takes a connection (its file alone may be bound, not listening).
        ASSERT_TRUE(waitFor([&] {
            QLocalSocket probe;
            probe.connectToServer(AgentRun::socketPath(home));
            return probe.waitForConnected(200);
        }));
        // A round trip on the link: start-up is over, a connection came and went.
        {
            MainAppPeer app(AgentRun::socketPath(home));
            ASSERT_TRUE(app.isConnected());
            ASSERT_TRUE(app.sync());
        }
        // An end in order writes the lines of the end; wait for it.
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
        const QString log = agent.output();
        EXPECT_EQ(
            log.contains(QStringLiteral("-[QAgent applicationDidFinishLaunching:] step 12 sendAnalytics")),
            c.steps)
            << log.toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("-[QAgent currentMenu]")), c.menu) << log.toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("isDarkMode appearanceName")), c.menu) << log.toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("shouldAcceptNewConnection:] listener: ")), c.menu)
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("systemTrayWindowChanged")) && !c.menu) << log.toStdString();
    }
}

} // namespace
} // namespace qv::test
