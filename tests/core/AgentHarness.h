#pragma once

// Test helpers for running the real Agent: AgentRun starts quorvandel-agent in
// a scratch home and reads its system log; MainAppPeer is the main app, the
// shipped client library with a record of the Agent's calls.

#include "AppLinkClient.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <csignal>
#include <memory>
#include <optional>

namespace qv::test {

struct ReceivedCall
{
    QString selector;
    QVariantMap arguments;
};

// The main app's end of one app-link connection.
class MainAppPeer
{
public:
    explicit MainAppPeer(const QString& socketPath)
    {
        QObject::connect(&m_client, &AppLinkClient::callReceived,
            [this](const QString& selector, const QVariantMap& arguments) {
                m_calls.append({selector, arguments});
            });
        m_connected = m_client.connectToAgent(socketPath, 5000);
    }

    bool isConnected() const { return m_connected; }

    // The main app's calls. Calls made one after the other without a turn of
    // the event loop go out in one write, so that the Agent reads them together.
    AppLinkClient& client() { return m_client; }
    void call(const QString& selector, const QVariantMap& arguments = {})
    {
        m_client.sendCall(selector, arguments);
    }

    // Every call the Agent made on this connection so far.
    const QList<ReceivedCall>& calls() const { return m_calls; }
    QStringList selectors() const
    {
        QStringList names;
        for (const ReceivedCall& received : m_calls) {
            names << received.selector;
        }
        return names;
    }

    std::optional<ReceivedCall> waitForCall(const QString& selector, int timeoutMs = 10000)
    {
        std::optional<ReceivedCall> found;
        waitFor(
            [&] {
                for (const ReceivedCall& received : m_calls) {
                    if (received.selector == selector) {
                        found = received;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Sends handshake and waits for the relay log line it answers with: once it
    // is back, the Agent has applied everything sent before it.
    bool sync()
    {
        const qsizetype before = m_calls.size();
        m_client.handshake();
        return waitFor([&] {
            for (qsizetype i = before; i < m_calls.size(); ++i) {
                if (m_calls[i].selector == QLatin1String("agentLog:debug:error:")
                    && m_calls[i].arguments.value(QStringLiteral("agentLog")).toString()
                        == QLatin1String("AGENT: -[QAgent handshake]")) {
                    return true;
                }
            }
            return false;
        });
    }

    void close() { m_client.disconnectFromAgent(); }

private:
    AppLinkClient m_client;
    QList<ReceivedCall> m_calls;
    bool m_connected = false;
};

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

} // namespace qv::test
