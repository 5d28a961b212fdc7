#include "applink/AppLinkServer.h"

#include "foundation/AppLinkSocket.h"
#include "foundation/Settings.h"
#include "foundation/SystemLog.h"
#include "platform/Locations.h"
#include "platform/SocketFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalBlocker>

namespace qv {

AppLinkServer::Options AppLinkServer::Options::fromSettings(const Settings& settings)
{
    return Options {
        applinksocket::path(settings), settings.list(QStringLiteral("applink.allowed_executables"))};
}

AppLinkServer::AppLinkServer(Options options, QObject* parent)
    : QObject(parent)
    , m_socketPath(options.socketPath.isEmpty() ? locations::defaultSocketPath() : options.socketPath)
    , m_policy {currentUserId(), options.allowedExecutables}
    , m_server(new QLocalServer(this))
    , m_passedDescriptor(options.passedDescriptor)
{
    m_socketPath = QFileInfo(m_socketPath).absoluteFilePath();
    connect(m_server, &QLocalServer::newConnection, this, &AppLinkServer::acceptPending);
}

AppLinkServer::~AppLinkServer()
{
    // The connections go with this object; they are not invalidated by it.
    // What the Agent said last (its final log lines, agentCanTerminate:) is
    // still handed to each peer first: a socket deleted with bytes queued
    // drops them. The sockets stay silent meanwhile: a peer that goes away
    // now must not call back into an owner that is being destroyed.
    for (QLocalSocket* socket : findChildren<QLocalSocket*>()) {
        const QSignalBlocker silent(socket);
        QDeadlineTimer deadline(1000);
        while (socket->state() == QLocalSocket::ConnectedState && socket->bytesToWrite() > 0
            && !deadline.hasExpired()) {
            socket->waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
        }
    }
    if (!m_server->isListening()) {
        return;
    }
    if (!m_activated) {
        m_server->close();
        QFile::remove(m_socketPath);
        return;
    }
    // Closing the server removes its socket file, but a passed socket's file
    // is the service manager's: the main app's next connection to it starts
    // the next Agent. A second name keeps it while the server closes.
    socketfile::keepAcross(m_socketPath, [this] { m_server->close(); });
}

AppLinkServer::ListenResult AppLinkServer::listen(QString* error)
{
    auto fail = [error](const QString& why) {
        if (error) {
            *error = why;
        }
        return ListenResult::Failed;
    };
    if (m_server->isListening()) {
        return ListenResult::Listening;
    }
    if (m_passedDescriptor) {
        return listenOnPassedSocket(error);
    }
    const QString folder = QFileInfo(m_socketPath).absolutePath();
    QString why;
    if (!locations::ensurePrivateDirectory(folder, &why)) {
        return fail(QStringLiteral("the socket folder %1 cannot be used: %2").arg(folder, why));
    }

    // The lock tells a live Agent from a crashed one without connecting to it
    // (a test connection would count as the main app coming and going).
    auto lock = std::make_unique<QLockFile>(m_socketPath + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) {
            if (error) {
                *error = QStringLiteral("another Agent is already serving %1").arg(m_socketPath);
            }
            return ListenResult::AlreadyServed;
        }
        return fail(QStringLiteral("the lock file %1.lock cannot be made").arg(m_socketPath));
    }

    const socketfile::Kind existing = socketfile::kindAt(m_socketPath);
    if (existing != socketfile::Kind::Missing) {
        if (existing != socketfile::Kind::Socket) {
            return fail(QStringLiteral("%1 exists and is not a socket; it is left alone").arg(m_socketPath));
        }
        // Left by a run that ended without cleaning up.
        if (!QLocalServer::removeServer(m_socketPath)) {
            return fail(QStringLiteral("the stale socket %1 cannot be removed").arg(m_socketPath));
        }
    }

    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        return fail(QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, m_server->errorString()));
    }
    socketfile::restrictToOwner(m_socketPath);
    m_lock = std::move(lock);
    return ListenResult::Listening;
}

AppLinkServer::ListenResult AppLinkServer::listenOnPassedSocket(QString* error)
{
    const int descriptor = *m_passedDescriptor;
    m_passedDescriptor.reset();
    if (!m_server->listen(static_cast<qintptr>(descriptor))) {
        if (error) {
            *error = QStringLiteral("cannot serve the passed socket %1: %2")
                         .arg(descriptor)
                         .arg(m_server->errorString());
        }
        return ListenResult::Failed;
    }
    m_activated = true;
    if (!m_server->fullServerName().isEmpty()) {
        m_socketPath = m_server->fullServerName();
    }
    return ListenResult::Listening;
}

bool AppLinkServer::isListening() const
{
    return m_server->isListening();
}

QString AppLinkServer::description() const
{
    return QStringLiteral("<AppLinkServer %1>").arg(m_socketPath);
}

QList<AppLinkConnection*> AppLinkServer::connections() const
{
    QList<AppLinkConnection*> up;
    for (AppLinkConnection* connection : findChildren<AppLinkConnection*>(Qt::FindDirectChildrenOnly)) {
        if (connection->isValid() && connection->isResumed()) {
            up.append(connection);
        }
    }
    return up;
}

void AppLinkServer::acceptPending()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        const std::optional<PeerCredentials> peer = peerCredentials(socket->socketDescriptor());
        const PeerVerdict verdict = checkPeer(peer, m_policy);
        if (!verdict.accepted) {
            systemLog(QStringLiteral("AGENT: app link refused a connection: %1").arg(verdict.reason));
            socket->abort();
            socket->deleteLater();
            Q_EMIT peerRefused(verdict.reason);
            continue;
        }
        auto* connection = new AppLinkConnection(socket, peer, this);
        connect(connection, &AppLinkConnection::invalidated, connection, &QObject::deleteLater,
            Qt::QueuedConnection);
        connection->holdDelivery(true);
        const bool accepted = m_delegate && m_delegate->shouldAcceptNewConnection(*this, *connection);
        if (!accepted) {
            if (!m_delegate) {
                systemLog(
                    QStringLiteral("AGENT: app link refused a connection: nothing accepts connections"));
            }
            delete connection; // closes the socket; no frame was sent
            continue;
        }
        connection->resume();
        connection->holdDelivery(false);
    }
}

} // namespace qv
