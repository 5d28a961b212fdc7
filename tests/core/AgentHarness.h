#pragma once

// Test helpers for running the real Agent: AgentRun starts quorvandel-agent in
// a scratch home and reads its system log; MainAppPeer speaks the app link's
// wire format as the main app would.

#include "support/TestSupport.h"
#include "wire/Frame.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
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
        m_socket.connectToServer(socketPath);
        m_connected = m_socket.waitForConnected(5000);
        QObject::connect(&m_socket, &QLocalSocket::readyRead, &m_socket, [this] { readFrames(); });
    }

    bool isConnected() const { return m_connected; }

    static QByteArray frame(const QString& selector, const QVariantMap& arguments = {})
    {
        return *wire::encodeFrame(wire::encodeCall(wire::Call {selector, arguments, std::nullopt}));
    }

    // Sends frames in one write, so that the Agent reads them together.
    void send(const QByteArray& frames)
    {
        m_socket.write(frames);
        m_socket.flush();
    }
    void call(const QString& selector, const QVariantMap& arguments = {})
    {
        send(frame(selector, arguments));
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
        call(QStringLiteral("handshake"));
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

    // Waits until the Agent closes the connection.
    bool waitUntilClosed(int timeoutMs = 10000)
    {
        return waitFor([&] { return m_socket.state() == QLocalSocket::UnconnectedState; }, timeoutMs);
    }

    void close()
    {
        m_socket.disconnectFromServer();
        if (m_socket.state() != QLocalSocket::UnconnectedState) {
            m_socket.waitForDisconnected(2000);
        }
    }

private:
    void readFrames()
    {
        m_reader.feed(m_socket.readAll());
        QVariantMap frame;
        while (m_reader.next(&frame) == wire::FrameReader::Status::Frame) {
            const wire::Message message = wire::decodeMessage(frame);
            if (const auto* received = std::get_if<wire::Call>(&message)) {
                m_calls.append({received->selector, received->arguments});
            }
        }
    }

    QLocalSocket m_socket;
    wire::FrameReader m_reader;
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
