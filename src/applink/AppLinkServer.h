#pragma once

#include "applink/AppLinkConnection.h"
#include "applink/PeerCheck.h"
#include "platform/ListeningSocket.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QLockFile;
class QSocketNotifier;
class QTimer;

namespace qv {

class AppLinkServer;
class Settings;

// The one that decides about each new connection (QAgent). It is offered only
// connections whose peer passed the peer check.
class AppLinkListenerDelegate
{
public:
    virtual ~AppLinkListenerDelegate() = default;

    // Called on the main thread for a connection that has not delivered
    // anything yet. Set it up (exported object, invalidated() handler,
    // remoteObjectProxy()), then answer true to accept it; it is resumed when
    // this returns, if the delegate has not resumed it already. A connection
    // refused here is closed and deleted, with no frame sent.
    virtual bool shouldAcceptNewConnection(AppLinkServer& listener, AppLinkConnection& newConnection) = 0;
};

// The listener of the app link: a local socket in a folder only the user can
// enter. It checks each peer (same user, and one of the allowed programs when
// a list is set), closes refused peers at once, and offers the others to its
// delegate. It owns every connection and deletes one soon after it was
// invalidated; it closes an accepted connection only past its limits. An
// accept error (out of descriptors) pauses accepting; listening goes on.
class AppLinkServer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString socketPath; // empty: the default socket path
        QStringList allowedExecutables; // empty: any program of the user
        // A listening Unix socket handed over by the service manager (socket
        // activation); served instead of making one at socketPath.
        std::optional<int> passedDescriptor = std::nullopt;
        // What the link holds for its peers (see ConnectionLimits).
        ConnectionLimits limits = {};
        // applink.socket and applink.allowed_executables.
        static Options fromSettings(const Settings& settings);
    };

    enum class ListenResult {
        Listening, // serving the socket
        AlreadyServed, // another Agent serves it; nothing was touched
        Failed, // the folder or the socket could not be made; see the error
    };

    explicit AppLinkServer(Options options, QObject* parent = nullptr);
    ~AppLinkServer() override;

    AppLinkServer(const AppLinkServer&) = delete;
    AppLinkServer& operator=(const AppLinkServer&) = delete;

    // Not owned. Without a delegate every connection is refused.
    void setDelegate(AppLinkListenerDelegate* delegate) { m_delegate = delegate; }

    // Makes the socket's folder (mode 0700), replaces a socket file left by a
    // run that crashed, and starts listening (socket mode 0600). An Agent
    // that already serves the path holds its lock file "<socket>.lock"; then
    // nothing is touched and the answer is AlreadyServed. So it is when a
    // process listens on the socket there (the service manager's socket
    // unit): a live socket is never removed. A passed socket is
    // served as it is: its file belongs to the service manager, which keeps it
    // for the next start, so it is neither made, changed nor removed here.
    ListenResult listen(QString* error = nullptr);

    // Whether the socket file served (and its lock file, for a socket of the
    // Agent's own) is still at its path: false once the folder was removed or
    // the file replaced.
    bool holdsItsFiles() const;
    // Stops listening (the connections stay) and listens again at the socket
    // path as at the start, making the folder, the lock file and the socket
    // anew; a socket served by another listener there is left alone
    // (AlreadyServed).
    ListenResult listenAgain(QString* error = nullptr);

    // Whether the socket served is one the service manager handed over.
    bool isActivated() const { return m_activated; }

    bool isListening() const;
    QString socketPath() const { return m_socketPath; }
    // For log lines: "<AppLinkServer /run/user/1000/quorvandel/com.quorvandel.Agent.socket>".
    QString description() const;

    // The connections that are up (accepted and not yet invalidated).
    QList<AppLinkConnection*> connections() const;

    // The rule applied to each peer (exposed for diagnostics and tests).
    const PeerPolicy& peerPolicy() const { return m_policy; }

Q_SIGNALS:
    // A peer failed the check and was closed.
    void peerRefused(const QString& reason);

private:
    void acceptPending();
    void acceptSocket(int descriptor);
    void pauseAccepting(int error);
    int openConnections() const;
    ListenResult listenOnPassedSocket(QString* error);

    QString m_socketPath;
    PeerPolicy m_policy;
    ConnectionLimits m_limits;
    AppLinkListenerDelegate* m_delegate = nullptr;
    ListeningSocket m_socket;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_acceptPause;
    int m_acceptPauseMs = 0;
    // Incoming bytes held across every connection (socket buffers and half frames).
    std::shared_ptr<qint64> m_incomingBytes = std::make_shared<qint64>(0);
    std::unique_ptr<QLockFile> m_lock;
    std::optional<int> m_passedDescriptor;
    bool m_activated = false;
};

} // namespace qv
