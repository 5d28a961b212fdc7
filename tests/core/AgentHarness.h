#pragma once

// Test helpers for running the real Agent: AgentRun starts quorvandel-agent in
// a scratch home and reads its system log; MainAppPeer (support/MainAppPeer.h)
// is the main app.

#include "support/MainAppPeer.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace qv::test {

// Loads a library of plain code into the Agent before its own (LD_PRELOAD).
// An AddressSanitizer build wants its runtime first and is told to let it be.
inline void preloadInto(QProcessEnvironment& environment, const QString& library)
{
    environment.insert(QStringLiteral("LD_PRELOAD"), library);
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
}

// The Agent's settings for a bucket on loopback: plain HTTP, path addressing.
inline QProcessEnvironment bucketEnvironment(
    const QString& endpoint, const QString& bucket, const QString& keyId, const QString& secret)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), endpoint);
    environment.insert(QStringLiteral("QUORVANDEL_S3_SECURE"), QStringLiteral("false"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_ADDRESSING"), QStringLiteral("path"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_BUCKET"), bucket);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ACCESS_KEY_ID"), keyId);
    environment.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), secret);
    return environment;
}

// A content item of a local file, as the main app hands it over.
inline QVariantMap fileItem(const QString& path)
{
    return {{QAgentUploadSourceBookmarkKey, bookmark::make(path)}};
}

// One run of the real Agent in a scratch home.
class AgentRun
{
public:
    explicit AgentRun(const ScratchHome& home, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("unreachable"));
        for (const QString& key : extra.keys()) {
            environment.insert(key, extra.value(key));
        }
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
            [this] { m_stderr += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral(QV_AGENT_BINARY), {});
        m_process.waitForStarted(10000);
    }

    ~AgentRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    static QString socketPath(const ScratchHome& home)
    {
        return home.file(QStringLiteral("runtime/quorvandel/com.quorvandel.Agent.socket"));
    }

    // The system-log messages so far, without their time and process prefix.
    QStringList logMessages()
    {
        m_stderr += QString::fromUtf8(m_process.readAllStandardError());
        QStringList messages;
        for (const QString& line : m_stderr.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype at = line.indexOf(QLatin1String("]: "));
            messages << (at >= 0 ? line.mid(at + 3) : line);
        }
        return messages;
    }
    QString output() { return logMessages().join(QLatin1Char('\n')); }

    // Waits for a log message that contains the text; returns it.
    std::optional<QString> waitForLog(const QString& text, int timeoutMs = 20000)
    {
        std::optional<QString> found;
        waitFor(
            [&] {
                for (const QString& message : logMessages()) {
                    if (message.contains(text)) {
                        found = message;
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }

    // Up and serving the app link.
    bool waitUntilServing() { return waitForLog(QStringLiteral("step 12 sendAnalytics")).has_value(); }

    // Asks for the state report (SIGUSR1) and returns the newest one.
    QString stateReport()
    {
        const int before
            = static_cast<int>(logMessages().filter(QStringLiteral("-[QAgent logState]")).size());
        ::kill(static_cast<pid_t>(m_process.processId()), SIGUSR1);
        waitFor([&] { return logMessages().filter(QStringLiteral("-[QAgent logState]")).size() > before; });
        const QStringList reports = logMessages().filter(QStringLiteral("-[QAgent logState]"));
        return reports.isEmpty() ? QString() : reports.last();
    }

    void signal(int signalNumber) { ::kill(static_cast<pid_t>(m_process.processId()), signalNumber); }

    // Waits for the end of the process; its exit code, or none when it is still
    // running or crashed.
    std::optional<int> waitForExit(int timeoutMs = 20000)
    {
        waitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit) {
            return std::nullopt;
        }
        return m_process.exitCode();
    }

    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QString m_stderr;
};

// One agentctl run against the scratch home's Agent, started now.
class Agentctl
{
public:
    Agentctl(const ScratchHome& home, const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment environment = home.environment();
        for (const QString& key : extra.keys()) {
            environment.insert(key, extra.value(key));
        }
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(QV_AGENTCTL_BINARY),
            QStringList {QStringLiteral("--socket"), AgentRun::socketPath(home)} + arguments);
        m_process.waitForStarted(10000);
    }
    ~Agentctl()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Agentctl(const Agentctl&) = delete;
    Agentctl& operator=(const Agentctl&) = delete;

    // Its exit code once it has ended within the time, else none.
    std::optional<int> exitCode(int timeoutMs = 20000)
    {
        waitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit) {
            return std::nullopt;
        }
        return m_process.exitCode();
    }
    QString errors() { return m_err += QString::fromUtf8(m_process.readAllStandardError()); }
    QString output() { return m_out += QString::fromUtf8(m_process.readAllStandardOutput()); }
    void signal(int signalNumber) { ::kill(static_cast<pid_t>(m_process.processId()), signalNumber); }

private:
    QProcess m_process;
    QString m_err;
    QString m_out;
};

// A scratch home and s3rver for tests of the Agent process.
class AgentWithS3ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
    }

    ScratchHome home;
    S3Server server;
};

} // namespace qv::test
