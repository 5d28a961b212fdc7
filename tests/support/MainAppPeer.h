#pragma once

// The main app in tests: the shipped client library, with a record of the
// Agent's calls. Header only, for the test programs that link the client.

#include "AppLinkClient.h"
#include "support/TestSupport.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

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
    bool sync(int timeoutMs = 10000)
    {
        const qsizetype before = m_calls.size();
        m_client.handshake();
        return waitFor(
            [&] {
                for (qsizetype i = before; i < m_calls.size(); ++i) {
                    if (m_calls[i].selector == QLatin1String("agentLog:debug:error:")
                        && m_calls[i].arguments.value(QStringLiteral("agentLog")).toString()
                            == QLatin1String("AGENT: -[QAgent handshake]")) {
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

    void close() { m_client.disconnectFromAgent(); }

private:
    AppLinkClient m_client;
    QList<ReceivedCall> m_calls;
    bool m_connected = false;
};

} // namespace qv::test
