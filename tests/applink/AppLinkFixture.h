#pragma once

// A listener with a recording agent behind it, for tests that talk to the app
// link over real sockets.

#include "applink/AgentProtocol.h"
#include "applink/AppLinkServer.h"
#include "foundation/TextFormat.h"
#include "support/MainAppPeer.h"
#include "support/TestSupport.h"

#include <QLocalSocket>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::test {

// The address of a Unix socket at path, for tests that use plain sockets
// (in forked children, or past the descriptor limit).
inline sockaddr_un unixAddress(const QByteArray& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
        std::min(static_cast<size_t>(path.size()), sizeof address.sun_path - 1));
    return address;
}

// A plain blocking connection to the socket at path; -1 when it fails.
inline int connectUnix(const QByteArray& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unixAddress(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes each call it gets as one line: "setInMeeting: true".
class RecordingAgent final : public AgentProtocol
{
public:
    QStringList calls;

    void handshake() override { add("handshake", {}); }
    void setInMeeting(bool v) override { add("setInMeeting:", {v}); }
    void updateUpcomingMeetings(const QVariantList& v) override
    {
        add("updateUpcomingMeetings:", QVariantList {QVariant(v)});
    }
    void setNextAgendaPoint(const std::optional<QVariantMap>& v) override
    {
        add("setNextAgendaPoint:", {v ? QVariant(*v) : QVariant()});
    }
    void setHasAgendaTimes(bool a, bool b) override { add("setHasAgendaTimes:usesNotifications:", {a, b}); }
    void uploadContent(const QVariantList& c, const QString& u, const QString& m) override
    {
        add("uploadContent:forUserID:meetingID:", {c, u, m});
    }
    void cancelUploadForMeetingID(const QString& m) override { add("cancelUploadForMeetingID:", {m}); }
    void terminateWhenPossible() override { add("terminateWhenPossible", {}); }
    void requestAgentStatus() override { add("requestAgentStatus", {}); }
    void setIsLoggedIn(bool v) override { add("setIsLoggedIn:", {v}); }
    void setUserStorageUsage(qint64 u, qint64 l) override { add("setUserStorageUsage:limit:", {u, l}); }
    void identifyUser(const QString& u, const QVariantMap& t) override
    {
        add("identifyUser:withTraits:", {u, t});
    }
    void trackEvent(const QString& e, const std::optional<QString>& u, const QVariantMap& p) override
    {
        add("trackEvent:user:properties:", {e, u ? QVariant(*u) : QVariant(), p});
    }
    void agentLog(const QString& m, bool d, bool e) override { add("agentLog:debug:error:", {m, d, e}); }

private:
    void add(const char* selector, const QVariantList& values)
    {
        QString line = QLatin1String(selector);
        for (const QVariant& v : values) {
            line += QLatin1Char(' ')
                + (v.typeId() == QMetaType::Bool ? QLatin1String(v.toBool() ? "true" : "false")
                                                 : describeValue(v));
        }
        calls.append(line);
    }
};

// Accepts every connection it is offered, the way the Agent does: exports the
// recording agent, keeps the proxy, greets the main app.
class AcceptingDelegate final : public AppLinkListenerDelegate
{
public:
    RecordingAgent agent;
    QPointer<AppLinkConnection> connection;
    std::shared_ptr<AppLinkProxy> app;
    int offered = 0;
    int invalidations = 0;
    bool accept = true;

    bool shouldAcceptNewConnection(AppLinkServer&, AppLinkConnection& newConnection) override
    {
        ++offered;
        if (!accept) {
            return false;
        }
        newConnection.setExportedObject(&agent);
        QObject::connect(&newConnection, &AppLinkConnection::invalidated, [this] {
            ++invalidations;
            connection.clear();
            app.reset();
        });
        newConnection.resume();
        connection = &newConnection;
        app = newConnection.remoteObjectProxy();
        app->readyForAppUploads();
        return true;
    }
};

class AppLinkFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(socketDir.isValid());
        startServer({});
    }

    void startServer(QStringList allowedExecutables, ConnectionLimits limits = {})
    {
        AppLinkServer::Options options {socketPath(), std::move(allowedExecutables)};
        options.limits = limits;
        server = std::make_unique<AppLinkServer>(std::move(options));
        server->setDelegate(&delegate);
        QString error;
        ASSERT_EQ(server->listen(&error), AppLinkServer::ListenResult::Listening) << error.toStdString();
    }

    QString socketPath() const { return socketDir.filePath(QStringLiteral("quorvandel/agent.socket")); }

    // The main app: the client library on a new connection.
    std::unique_ptr<MainAppPeer> connectApp()
    {
        auto app = std::make_unique<MainAppPeer>(socketPath());
        EXPECT_TRUE(app->isConnected());
        return app;
    }

    // A raw socket that speaks whatever bytes a test gives it, for frames the
    // client library cannot make.
    std::unique_ptr<QLocalSocket> rawConnect()
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(socketPath());
        EXPECT_TRUE(socket->waitForConnected(3000));
        return socket;
    }

    // Waits until the agent has recorded n calls.
    bool waitForCalls(int n)
    {
        return waitFor([&] { return delegate.agent.calls.size() >= n; });
    }

    ScratchHome home;
    // Outside the scratch home, so that a peer of another user can be let in.
    QTemporaryDir socketDir {QStringLiteral("/tmp/qv-applink-XXXXXX")};
    AcceptingDelegate delegate;
    std::unique_ptr<AppLinkServer> server;
};

} // namespace qv::test
