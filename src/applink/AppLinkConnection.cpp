#include "applink/AppLinkConnection.h"

#include "applink/AgentCalls.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/FileDescriptor.h"
#include "wire/Protocol.h"

#include <QLocalSocket>
#include <QMetaObject>
#include <QTimer>

#include <cstring>

namespace qv {
namespace {

namespace app = wire::toApp;

// Each AppProtocol member takes exactly the arguments its row of the protocol
// table gives; the proxy, being final, implements every one of them.
#define QV_CHECK_APP_MEMBER(name, ...)                                                                       \
    static_assert(std::is_same_v<decltype(&AppProtocol::name), wire::MemberOf<app::name, AppProtocol>>,      \
        "AppProtocol::" #name " does not take the arguments its row of the protocol table gives");
QV_APP_LINK_OPERATIONS(QV_WIRE_SKIP, QV_CHECK_APP_MEMBER)
#undef QV_CHECK_APP_MEMBER

// Bytes taken from the socket at a time; frames are handed on between reads.
constexpr qint64 kReadChunk = 1 << 20;

// Frames refused on a replaced connection that are named in a log line each.
constexpr int kNamedLateFrames = 10;

QString pointerText(const void* pointer)
{
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(pointer), 0, 16);
}

void logError(const QString& error)
{
    systemLog(formatText(QStringLiteral("%@"), {error}));
}

} // namespace

AppLinkConnection::AppLinkConnection(
    QLocalSocket* socket, std::optional<PeerCredentials> peer, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_peer(peer)
{
    m_socket->setParent(this);
    // Qt takes no more from the kernel than this until it is read; what the
    // peer sends beyond it waits in the socket.
    m_socket->setReadBufferSize(kReadChunk);
    connect(m_socket, &QLocalSocket::bytesWritten, this, [this](qint64 written) {
        m_bytesWritten += written;
        runWriteWaiters();
        if (m_closing && m_socket->bytesToWrite() == 0) {
            closeWithReason({});
        }
    });
    connect(m_socket, &QLocalSocket::readyRead, this, &AppLinkConnection::processIncoming);
    connect(m_socket, &QLocalSocket::disconnected, this, &AppLinkConnection::handleSocketGone);
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        // The peer closing its end is reported here too; disconnected() follows.
        if (error != QLocalSocket::PeerClosedError) {
            handleSocketGone();
        }
    });
}

AppLinkConnection::~AppLinkConnection()
{
    // Going away with the server (the end of the process) is no invalidation.
    m_socket->disconnect(this);
    m_socket->abort();
    if (m_sharedIncoming) {
        *m_sharedIncoming -= m_countedIncoming;
    }
}

void AppLinkConnection::setLimits(const ConnectionLimits& limits, std::shared_ptr<qint64> sharedIncoming)
{
    m_limits = limits;
    m_sharedIncoming = std::move(sharedIncoming);
}

void AppLinkConnection::accountIncoming()
{
    if (!m_sharedIncoming) {
        return;
    }
    const qint64 held = m_reader.pendingBytes() + m_socket->bytesAvailable();
    *m_sharedIncoming += held - m_countedIncoming;
    m_countedIncoming = held;
    if (*m_sharedIncoming > m_limits.maxBufferedIncoming) {
        closeWithReason(QStringLiteral("the incoming bytes held across connections passed %1")
                            .arg(m_limits.maxBufferedIncoming));
    }
}

void AppLinkConnection::whenWritten(std::function<void()> done)
{
    if (m_invalidated) {
        return;
    }
    m_writeWaiters.emplace_back(m_bytesQueued, std::move(done));
    runWriteWaiters();
}

void AppLinkConnection::runWriteWaiters()
{
    // What Qt still holds is all that is not written yet.
    const qint64 written = std::max(m_bytesWritten, m_bytesQueued - m_socket->bytesToWrite());
    while (!m_writeWaiters.empty() && m_writeWaiters.front().first <= written && !m_invalidated) {
        auto done = std::move(m_writeWaiters.front().second);
        m_writeWaiters.erase(m_writeWaiters.begin());
        done();
    }
}

void AppLinkConnection::closeReplaced()
{
    if (m_invalidated || m_closing || m_replaced) {
        return;
    }
    m_replaced = true;
    takeReceived();
    if (m_invalidated || m_processing) {
        return; // the call running now returns to processIncoming(), which goes on from here
    }
    if (m_resumed && !m_held) {
        const QPointer<AppLinkConnection> self(this);
        m_processing = true;
        deliverFrames(self);
        if (!self) {
            return;
        }
        m_processing = false;
    }
    finishReplaced();
}

void AppLinkConnection::takeReceived()
{
    if (m_socket->bytesAvailable() > 0) {
        m_reader.feed(m_socket->readAll());
    }
    accountIncoming();
    const qintptr descriptor = m_socket->socketDescriptor();
    if (m_invalidated || descriptor < 0) {
        return;
    }
    // Qt reads from the kernel only as the event loop turns: what the peer
    // sent before the replacement may wait there still.
    const qint64 held = m_sharedIncoming ? *m_sharedIncoming : m_reader.pendingBytes();
    QByteArray waiting;
    int error = 0;
    if (readWaiting(static_cast<int>(descriptor), &waiting,
            std::max<qint64>(m_limits.maxBufferedIncoming - held, 0), &error)
        < 0) {
        systemLog(QStringLiteral("AGENT: app link could not read what %1 had received: %2")
                      .arg(description(), QString::fromLocal8Bit(std::strerror(error))));
    }
    m_reader.feed(waiting);
    accountIncoming();
}

void AppLinkConnection::finishReplaced()
{
    if (m_invalidated) {
        return;
    }
    if (m_reader.failed()) {
        closeUnreadable(m_reader.error());
        return;
    }
    closeWhenWritten();
    if (!m_invalidated) {
        refuseLate();
    }
}

void AppLinkConnection::refuseLate()
{
    QByteArray late = m_socket->bytesAvailable() > 0 ? m_socket->readAll() : QByteArray();
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor >= 0) {
        int error = 0;
        readWaiting(static_cast<int>(descriptor), &late, m_limits.maxBufferedIncoming, &error);
    }
    if (m_reader.failed()) {
        return; // the stream cannot be cut into frames any more: dropped as it comes
    }
    m_reader.feed(late);
    QVariantMap frame;
    while (m_reader.next(&frame) == wire::FrameReader::Status::Frame) {
        // A few are named; the count of the others follows at the close.
        if (++m_refusedLate <= kNamedLateFrames) {
            const wire::Message message = wire::decodeMessage(frame);
            const auto* call = std::get_if<wire::Call>(&message);
            systemLog(QStringLiteral("AGENT: app link refused %1 from %2: a newer connection replaced it")
                          .arg(call ? call->selector : QStringLiteral("a frame"), description()));
        }
    }
}

void AppLinkConnection::closeWhenWritten()
{
    if (m_invalidated || m_closing) {
        return;
    }
    m_closing = true;
    if (m_socket->bytesToWrite() == 0) {
        closeWithReason({});
        return;
    }
    QTimer::singleShot(m_limits.closeGraceMs, this, [this] {
        if (!m_invalidated) {
            closeWithReason(QStringLiteral("its peer did not take the last %1 bytes in time")
                                .arg(m_socket->bytesToWrite()));
        }
    });
}

void AppLinkConnection::closeWithReason(const QString& reason)
{
    if (m_invalidated) {
        return;
    }
    if (!reason.isEmpty()) {
        systemLog(QStringLiteral("AGENT: app link closed %1: %2").arg(description(), reason));
    }
    if (m_replaced) {
        refuseLate();
        if (m_refusedLate > kNamedLateFrames) {
            systemLog(QStringLiteral(
                "AGENT: app link refused %1 more frames from %2: a newer connection replaced it")
                          .arg(m_refusedLate - kNamedLateFrames)
                          .arg(description()));
        }
        if (!m_reader.failed() && m_reader.pendingBytes() > 0) {
            systemLog(QStringLiteral("AGENT: app link refused the %1 bytes of a frame that %2 sent in part")
                          .arg(m_reader.pendingBytes())
                          .arg(description()));
        }
    }
    m_socket->disconnect(this);
    m_socket->abort();
    // Often reached from inside a call on this connection (a send, a frame):
    // its owners hear of the end once that call has returned.
    m_invalidated = true;
    m_pendingReplies.clear();
    if (m_sharedIncoming) {
        *m_sharedIncoming -= m_countedIncoming;
        m_countedIncoming = 0;
    }
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT invalidated(); }, Qt::QueuedConnection);
}

void AppLinkConnection::resume()
{
    if (m_resumed) {
        return;
    }
    m_resumed = true;
    QMetaObject::invokeMethod(this, &AppLinkConnection::processIncoming, Qt::QueuedConnection);
}

QString AppLinkConnection::description() const
{
    QString text = QStringLiteral("<AppLinkConnection %1").arg(pointerText(this));
    if (m_peer) {
        text += QStringLiteral(" pid %1 uid %2").arg(m_peer->pid).arg(m_peer->uid);
    }
    if (m_invalidated) {
        text += QStringLiteral(" invalid");
    }
    return text + QLatin1Char('>');
}

std::shared_ptr<AppLinkProxy> AppLinkConnection::remoteObjectProxy(ErrorHandler onError)
{
    return std::make_shared<AppLinkProxy>(this, onError ? std::move(onError) : ErrorHandler(logError));
}

bool AppLinkConnection::sendCall(const wire::Call& call, QString* error)
{
    if (m_invalidated || m_closing || m_socket->state() != QLocalSocket::ConnectedState) {
        if (error) {
            *error = QStringLiteral("cannot send %1: the connection to the main app is invalid")
                         .arg(call.selector);
        }
        return false;
    }
    QString why;
    const std::optional<QByteArray> frame = wire::encodeFrame(wire::encodeCall(call), &why);
    if (!frame) {
        if (error) {
            *error = QStringLiteral("cannot send %1: %2").arg(call.selector, why);
        }
        return false;
    }
    m_bytesQueued += frame->size();
    if (m_socket->write(*frame) != frame->size()) {
        if (error) {
            *error = QStringLiteral("cannot send %1: %2").arg(call.selector, m_socket->errorString());
        }
        return false;
    }
    if (m_socket->bytesToWrite() > m_limits.maxQueuedToPeer) {
        closeWithReason(QStringLiteral("its peer does not read: %1 bytes are queued to it")
                            .arg(m_socket->bytesToWrite()));
    }
    return true;
}

bool AppLinkConnection::sendCallWithReply(
    wire::Call call, std::function<void(const QVariant&)> onReply, QString* error)
{
    const qint64 id = m_nextReplyID++;
    call.replyID = id;
    if (!sendCall(call, error)) {
        return false;
    }
    m_pendingReplies.insert(id, std::move(onReply));
    return true;
}

void AppLinkConnection::holdDelivery(bool held)
{
    m_held = held;
    if (!held && m_resumed) {
        QMetaObject::invokeMethod(this, &AppLinkConnection::processIncoming, Qt::QueuedConnection);
    }
}

void AppLinkConnection::processIncoming()
{
    if (m_closing && m_replaced && !m_invalidated && !m_processing) {
        refuseLate();
        // What is left is part of a frame, held within the limits until the close drops it.
        accountIncoming();
        return;
    }
    if (!m_resumed || m_held || m_invalidated || m_processing || m_closing) {
        return;
    }
    // A call may run the event loop (a dialog, a blocking lookup); the guard
    // keeps frames in order and this object alive while it does.
    QPointer<AppLinkConnection> self(this);
    m_processing = true;
    bool more = true;
    while (more && self && !m_invalidated) {
        if (!m_replaced && m_socket->bytesAvailable() > 0) {
            m_reader.feed(m_socket->read(kReadChunk));
            more = m_socket->bytesAvailable() > 0;
        } else {
            more = false;
        }
        accountIncoming();
        deliverFrames(self);
        if (self && !m_invalidated) {
            accountIncoming();
        }
        if (!self) {
            return;
        }
        if (!m_invalidated && m_reader.failed()) {
            closeUnreadable(m_reader.error());
        }
    }
    if (!self) {
        return;
    }
    m_processing = false;
    if (m_replaced) {
        finishReplaced();
        return;
    }
    if (!m_invalidated && m_socket->state() == QLocalSocket::UnconnectedState
        && m_socket->bytesAvailable() == 0) {
        invalidate();
    }
}

void AppLinkConnection::deliverFrames(const QPointer<AppLinkConnection>& self)
{
    QVariantMap frame;
    while (self && !m_invalidated && m_reader.next(&frame) == wire::FrameReader::Status::Frame) {
        if (m_recheck) {
            if (const PeerVerdict verdict = m_recheck(); !verdict.accepted) {
                closeWithReason(verdict.reason);
                return;
            }
        }
        handleFrame(frame);
    }
}

void AppLinkConnection::handleFrame(const QVariantMap& frame)
{
    const wire::Message message = wire::decodeMessage(frame);
    if (const auto* bad = std::get_if<wire::BadMessage>(&message)) {
        systemLog(QStringLiteral("AGENT: app link dropped %1").arg(bad->reason));
        return;
    }
    if (const auto* reply = std::get_if<wire::Reply>(&message)) {
        handleReply(*reply);
        return;
    }
    const auto& call = std::get<wire::Call>(message);
    if (!m_exported) {
        systemLog(QStringLiteral("AGENT: app link dropped %1: nothing receives calls").arg(call.selector));
        return;
    }
    QString error;
    if (!dispatchAgentCall(call, *m_exported, &error)) {
        systemLog(QStringLiteral("AGENT: app link dropped a call: %1").arg(error));
    }
}

void AppLinkConnection::handleReply(const wire::Reply& reply)
{
    const auto it = m_pendingReplies.find(reply.replyTo);
    if (it == m_pendingReplies.end()) {
        systemLog(
            QStringLiteral("AGENT: app link dropped a reply to %1, which nothing awaits").arg(reply.replyTo));
        return;
    }
    const auto handler = std::move(it.value());
    m_pendingReplies.erase(it);
    handler(reply.value);
}

void AppLinkConnection::handleSocketGone()
{
    if (m_closing) {
        closeWithReason({});
        return;
    }
    if (m_invalidated || !m_resumed || m_held) {
        return; // before delivery starts the end is noticed when it does
    }
    if (m_processing) {
        return; // processIncoming() notices the end once it has read everything
    }
    // Deliver whatever arrived before the end, then end.
    processIncoming();
}

void AppLinkConnection::closeUnreadable(const QString& reason)
{
    systemLog(QStringLiteral("AGENT: app link closed %1, whose stream cannot be read: %2")
                  .arg(description(), reason));
    m_socket->disconnect(this);
    m_socket->abort();
    invalidate();
}

void AppLinkConnection::invalidate()
{
    if (m_invalidated) {
        return;
    }
    m_invalidated = true;
    m_pendingReplies.clear();
    m_socket->disconnect(this);
    if (m_sharedIncoming) {
        *m_sharedIncoming -= m_countedIncoming;
        m_countedIncoming = 0;
    }
    Q_EMIT invalidated();
}

AppLinkProxy::AppLinkProxy(AppLinkConnection* connection, AppLinkConnection::ErrorHandler onError)
    : m_connection(connection)
    , m_connectionDescription(connection ? connection->description() : QString())
    , m_onError(std::move(onError))
{ }

QString AppLinkProxy::description() const
{
    return QStringLiteral("<AppLinkProxy %1 on %2>").arg(pointerText(this), m_connectionDescription);
}

void AppLinkProxy::send(wire::Outgoing outgoing)
{
    QString error;
    if (!m_connection) {
        error = QStringLiteral("cannot send %1: the connection to the main app is gone")
                    .arg(outgoing.call.selector);
    } else if (!outgoing.onReply) {
        if (m_connection->sendCall(outgoing.call, &error)) {
            return;
        }
    } else {
        auto onReply = [selector = outgoing.call.selector, read = std::move(outgoing.onReply)](
                           const QVariant& value) {
            QString why;
            if (!read(value, &why)) {
                systemLog(QStringLiteral("AGENT: app link dropped the reply to %1 %2").arg(selector, why));
            }
        };
        if (m_connection->sendCallWithReply(std::move(outgoing.call), std::move(onReply), &error)) {
            return;
        }
    }
    if (m_onError) {
        m_onError(error);
    }
}

void AppLinkProxy::actionItem()
{
    send(wire::encodeCall<app::actionItem>());
}

void AppLinkProxy::screenNote()
{
    send(wire::encodeCall<app::screenNote>());
}

void AppLinkProxy::notes()
{
    send(wire::encodeCall<app::notes>());
}

void AppLinkProxy::startNextAgendaPoint()
{
    send(wire::encodeCall<app::startNextAgendaPoint>());
}

void AppLinkProxy::stopMeeting()
{
    send(wire::encodeCall<app::stopMeeting>());
}

void AppLinkProxy::readyForAppUploads()
{
    send(wire::encodeCall<app::readyForAppUploads>());
}

void AppLinkProxy::openMeetingWithID(const QString& meetingID)
{
    send(wire::encodeCall<app::openMeetingWithID>(meetingID));
}

void AppLinkProxy::startMeetingWithID(const QString& meetingID)
{
    send(wire::encodeCall<app::startMeetingWithID>(meetingID));
}

void AppLinkProxy::createNewMeeting()
{
    send(wire::encodeCall<app::createNewMeeting>());
}

void AppLinkProxy::agentUpcomingMeetings(UpcomingMeetingsReply reply)
{
    send(wire::encodeCall<app::agentUpcomingMeetings>(std::move(reply)));
}

void AppLinkProxy::uploadSucceeded(const QVariantMap& report)
{
    send(wire::encodeCall<app::uploadSucceeded>(report));
}

void AppLinkProxy::uploadFailed(const QVariantMap& report)
{
    send(wire::encodeCall<app::uploadFailed>(report));
}

void AppLinkProxy::uploadCancelled(const QVariantMap& report)
{
    send(wire::encodeCall<app::uploadCancelled>(report));
}

void AppLinkProxy::disableUpdatesCheck(bool disable)
{
    send(wire::encodeCall<app::disableUpdatesCheck>(disable));
}

void AppLinkProxy::agentCanTerminate(bool canTerminate)
{
    send(wire::encodeCall<app::agentCanTerminate>(canTerminate));
}

void AppLinkProxy::quit()
{
    send(wire::encodeCall<app::quit>());
}

void AppLinkProxy::agentLog(const QString& message, bool debug, bool error)
{
    send(wire::encodeCall<app::agentLog>(message, debug, error));
}

void AppLinkProxy::agentStatus(const QVariantMap& status)
{
    send(wire::encodeCall<app::agentStatus>(status));
}

} // namespace qv
