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
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTimer>

#include <cstring>
#include <unistd.h>

namespace qv {
namespace {

// After an accept error (out of descriptors), listening pauses this long at
// first, doubling up to the most, so that the error is neither spun on nor
// logged once per attempt.
constexpr int kFirstAcceptPauseMs = 50;
constexpr int kLongestAcceptPauseMs = 2000;

} // namespace

AppLinkServer::Options AppLinkServer::Options::fromSettings(const Settings& settings)
{
    return Options {
        applinksocket::path(settings), settings.list(QStringLiteral("applink.allowed_executables"))};
}

AppLinkServer::AppLinkServer(Options options, QObject* parent)
    : QObject(parent)
    , m_socketPath(options.socketPath.isEmpty() ? locations::defaultSocketPath() : options.socketPath)
    , m_policy {currentUserId(), options.allowedExecutables}
    , m_limits(options.limits)
    , m_acceptPause(new QTimer(this))
    , m_passedDescriptor(options.passedDescriptor)
{
    m_socketPath = QFileInfo(m_socketPath).absoluteFilePath();
    m_acceptPause->setSingleShot(true);
    connect(m_acceptPause, &QTimer::timeout, this, [this] {
        if (m_notifier) {
            m_notifier->setEnabled(true);
        }
        acceptPending();
    });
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
    if (!m_socket.isListening()) {
        return;
    }
    delete m_notifier;
    // A passed socket's file is the service manager's: the main app's next
    // connection to it starts the next Agent. Nor is a file that replaced the
    // Agent's own removed.
    const bool ownFile = !m_activated && m_socket.holdsItsFile();
    m_socket.close();
    if (ownFile) {
        QFile::remove(m_socketPath);
    }
}

AppLinkServer::ListenResult AppLinkServer::listen(QString* error)
{
    auto fail = [error](const QString& why) {
        if (error) {
            *error = why;
        }
        return ListenResult::Failed;
    };
    if (m_socket.isListening()) {
        return ListenResult::Listening;
    }
    if (m_passedDescriptor) {
        return listenOnPassedSocket(error);
    }
    const QString folder = QFileInfo(m_socketPath).absolutePath();
    QString why;
    if (!socketfile::folderIsPrivate(folder, &why)) {
        return fail(QStringLiteral("the socket folder %1 is refused: %2").arg(folder, why));
    }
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
        if (socketfile::isServed(m_socketPath)) {
            if (error) {
                *error = QStringLiteral("%1 is served already (by the service manager or another Agent); "
                                        "it is left alone")
                             .arg(m_socketPath);
            }
            return ListenResult::AlreadyServed;
        }
        // Left by a run that ended without cleaning up.
        if (!QFile::remove(m_socketPath)) {
            return fail(QStringLiteral("the stale socket %1 cannot be removed").arg(m_socketPath));
        }
    }

    if (!m_socket.listen(m_socketPath, &why)) {
        return fail(why);
    }
    socketfile::restrictToOwner(m_socketPath);
    m_lock = std::move(lock);
    m_notifier = new QSocketNotifier(m_socket.descriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AppLinkServer::acceptPending);
    return ListenResult::Listening;
}

AppLinkServer::ListenResult AppLinkServer::listenOnPassedSocket(QString* error)
{
    const int descriptor = *m_passedDescriptor;
    m_passedDescriptor.reset();
    QString why;
    if (!m_socket.adopt(descriptor, &why)) {
        if (error) {
            *error = QStringLiteral("cannot serve the passed socket %1: %2").arg(descriptor).arg(why);
        }
        return ListenResult::Failed;
    }
    m_activated = true;
    if (!m_socket.path().isEmpty()) {
        m_socketPath = m_socket.path();
    }
    m_notifier = new QSocketNotifier(m_socket.descriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AppLinkServer::acceptPending);
    return ListenResult::Listening;
}

bool AppLinkServer::holdsItsFiles() const
{
    return m_socket.isListening() && m_socket.holdsItsFile()
        && (m_activated || QFileInfo::exists(m_socketPath + QStringLiteral(".lock")));
}

AppLinkServer::ListenResult AppLinkServer::listenAgain(QString* error)
{
    delete m_notifier;
    m_notifier = nullptr;
    m_acceptPause->stop();
    m_acceptPauseMs = 0;
    m_socket.close();
    // Its file went with the folder; unlocking removes nothing of another's.
    m_lock.reset();
    m_activated = false;
    return listen(error);
}

bool AppLinkServer::isListening() const
{
    return m_socket.isListening();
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

int AppLinkServer::openConnections() const
{
    int open = 0;
    for (AppLinkConnection* connection : findChildren<AppLinkConnection*>(Qt::FindDirectChildrenOnly)) {
        open += connection->isValid() ? 1 : 0;
    }
    return open;
}

void AppLinkServer::pauseAccepting(int error)
{
    // Out of descriptors (or memory): the pending peers wait in the kernel's
    // queue; the socket stays and is tried again after a pause.
    m_acceptPauseMs
        = m_acceptPauseMs == 0 ? kFirstAcceptPauseMs : std::min(m_acceptPauseMs * 2, kLongestAcceptPauseMs);
    if (m_acceptPauseMs == kFirstAcceptPauseMs) {
        systemLog(QStringLiteral("AGENT: app link cannot take a connection: %1; trying again shortly")
                      .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    m_notifier->setEnabled(false);
    m_acceptPause->start(m_acceptPauseMs);
}

void AppLinkServer::acceptPending()
{
    if (!m_socket.isListening() || m_acceptPause->isActive()) {
        return;
    }
    for (;;) {
        const ListeningSocket::Accepted accepted = m_socket.acceptOne();
        if (accepted.descriptor < 0) {
            if (accepted.error != 0) {
                pauseAccepting(accepted.error);
            } else {
                m_acceptPauseMs = 0;
            }
            return;
        }
        if (openConnections() >= m_limits.maxConnections) {
            systemLog(QStringLiteral("AGENT: app link refused a connection: %1 connections are open already")
                          .arg(m_limits.maxConnections));
            ::close(accepted.descriptor);
            continue;
        }
        acceptSocket(accepted.descriptor);
    }
}

void AppLinkServer::acceptSocket(int descriptor)
{
    const std::optional<PeerCredentials> peer = peerCredentials(descriptor);
    const PeerVerdict verdict = checkPeer(peer, m_policy);
    if (!verdict.accepted) {
        systemLog(QStringLiteral("AGENT: app link refused a connection: %1").arg(verdict.reason));
        ::close(descriptor);
        Q_EMIT peerRefused(verdict.reason);
        return;
    }
    auto* socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        systemLog(QStringLiteral("AGENT: app link dropped a connection: %1").arg(socket->errorString()));
        ::close(descriptor);
        delete socket;
        return;
    }
    auto* connection = new AppLinkConnection(socket, peer, this);
    connection->setLimits(m_limits, m_incomingBytes);
    if (!m_policy.allowedExecutables.isEmpty()) {
        // The program is asked again for each frame: the process that
        // connected may have started another since.
        connection->setPeerRecheck([policy = m_policy, peer] { return checkPeer(peer, policy); });
    }
    connect(
        connection, &AppLinkConnection::invalidated, connection, &QObject::deleteLater, Qt::QueuedConnection);
    connection->holdDelivery(true);
    const bool accepted = m_delegate && m_delegate->shouldAcceptNewConnection(*this, *connection);
    if (!accepted) {
        if (!m_delegate) {
            systemLog(QStringLiteral("AGENT: app link refused a connection: nothing accepts connections"));
        }
        delete connection; // closes the socket; no frame was sent
        return;
    }
    connection->resume();
    connection->holdDelivery(false);
}

} // namespace qv
