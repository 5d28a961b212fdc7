/*
 * Holds one link to the Agent over a local socket and carries one-way calls both ways. The typed
 * senders encode their arguments and go through sendCall(), which queues a frame on the socket.
 * Incoming bytes pass from readFrames() through deliverFrame() to deliverCall(), which finds the
 * selector in a table built at compile time, checks the arguments, then signals the call and hands
 * it to the handler. connectToAgent() must succeed before anything can be sent, and the first
 * whole frame from the Agent marks the link as accepted. Slots and handlers may delete or
 * reconnect the client, so the reading code checks for that after each delivery.
 */
#include "AppLinkClient.h"

#include "foundation/AppLinkSocket.h"
#include "foundation/Settings.h"
#include "wire/Bookmark.h"
#include "wire/Frame.h"
#include "wire/Message.h"
#include "wire/Protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>

namespace qv {
namespace {

namespace agent = wire::toAgent;
namespace app = wire::toApp;

// An incoming call whose arguments were read, ready to be handed to a handler.
using Delivery = std::function<void(AppLinkHandler&)>;
using Prepare = Delivery (*)(const QVariantMap& arguments, const wire::Answer& answer, QString* error);

// Reads the arguments of a call of the Agent; none, with the reason, when one
// is missing or of another type: such a call is never signalled.
template<class Op, auto Member>
Delivery prepareDelivery(const QVariantMap& arguments, const wire::Answer& answer, QString* error)
{
    static_assert(std::is_same_v<decltype(Member), wire::MemberOf<Op, AppLinkHandler>>,
        "an AppLinkHandler member does not take the arguments its row of the protocol table gives");
    auto values = wire::readArguments<Op>(arguments, answer, error);
    if (!values) {
        return {};
    }
    // The values move into the closure, so it can outlive this function. The handler is named only
    // when the closure runs. An empty Delivery, as returned above, is how deliverCall() recognises
    // a failure.
    return [values = std::move(*values)](AppLinkHandler& handler) { wire::invoke<Member>(handler, values); };
}

// One row of the table for incoming calls. Each prepare is its own instantiation of
// prepareDelivery, but all share one signature, so operations with different arguments fit in one
// array.
struct AppCall
{
    std::string_view selector;
    Prepare prepare;
};

#define QV_APP_CALL(name, ...) {app::name::selector, &prepareDelivery<app::name, &AppLinkHandler::name>},
// Of the two macros passed, the first takes the operations toward the Agent and drops them, and
// the second makes a row of each operation toward the main app. An operation added there without
// an AppLinkHandler member of the same name does not compile.
constexpr AppCall kAppCalls[] = {QV_APP_LINK_OPERATIONS(QV_WIRE_SKIP, QV_APP_CALL)};
#undef QV_APP_CALL

// Each sender takes exactly the arguments its row of the protocol table gives.
#define QV_CHECK_SENDER(name, ...)                                                                           \
    static_assert(                                                                                           \
        std::is_same_v<decltype(&AppLinkClient::name), wire::SenderOf<agent::name, AppLinkClient>>,          \
        "AppLinkClient::" #name " does not take the arguments its row of the protocol table gives");
// The macros stand the other way round than for kAppCalls, so this covers the operations toward
// the Agent.
QV_APP_LINK_OPERATIONS(QV_CHECK_SENDER, QV_WIRE_SKIP)
#undef QV_CHECK_SENDER

// Sends the reply to a call that awaits one, while the link it came on is up.
// A call without a replyID gets no answer.
wire::Answer answerTo(const wire::Call& call, QLocalSocket* from)
{
    if (!call.replyID) {
        return {};
    }
    // A handler may keep the answer and call it much later. The guarded pointer becomes null when
    // the socket is deleted, and since the answer is tied to that socket, it cannot reach a newer
    // link on which the same id could mean another call.
    return [target = QPointer<QLocalSocket>(from), id = *call.replyID](const QVariant& value) {
        if (!target || target->state() != QLocalSocket::ConnectedState) {
            return;
        }
        const auto bytes = wire::encodeFrame(wire::encodeReply({id, value}));
        if (bytes) {
            target->write(*bytes);
        }
    };
}

// Goes through the public sendCall(), so typed senders get the same connection check and error
// texts as calls made by selector.
bool sendOutgoing(AppLinkClient& client, const wire::Outgoing& outgoing)
{
    return client.sendCall(outgoing.call.selector, outgoing.call.arguments);
}

} // namespace

// The state of the current or latest link. connectToAgent() resets the reader and both flags, so
// nothing of an earlier link counts for the next.
struct AppLinkClient::Private
{
    explicit Private(AppLinkClient* client)
        : q(client)
    { }

    QString connectError() const;
    void readFrames();
    void deliverFrame(const QVariantMap& frame, QLocalSocket* from);
    void deliverCall(const wire::Call& call, QLocalSocket* from);
    void linkGone();

    AppLinkClient* q;
    // Null before a connection, after a failed attempt and after disconnectFromAgent(). When the
    // Agent closes the link it stays set, with gone true, so a non-null socket alone does not mean
    // connected.
    QLocalSocket* socket = nullptr;
    QString socketPath;
    // The latest reason for a failure, cleared when a connection succeeds. linkGone() keeps a text
    // that is already here, so the first cause is not hidden by the closing that follows it.
    QString error;
    wire::FrameReader reader;
    AppLinkHandler* handler = nullptr;
    // Set by the first whole frame, even one that deliverFrame() then drops.
    bool accepted = false;
    bool gone = false;
};

// Reads the socket's error, so it must run before connectToAgent() deletes the socket. A start
// failure is looked up only for the two errors that mean nobody is listening; others, such as a
// timeout, keep the socket's own text.
QString AppLinkClient::Private::connectError() const
{
    const auto kind = socket->error();
    if (kind == QLocalSocket::ServerNotFoundError || kind == QLocalSocket::ConnectionRefusedError) {
        const QString failure = applinksocket::startFailure(socketPath);
        if (!failure.isEmpty()) {
            return QStringLiteral("the Agent could not start (see its log): %1").arg(failure);
        }
        return QStringLiteral("no Agent is listening on %1").arg(socketPath);
    }
    return QStringLiteral("cannot connect to the Agent on %1: %2").arg(socketPath, socket->errorString());
}

// Takes what arrived and hands on every whole frame. A handler may delete the
// client or reconnect it: reading stops then.
void AppLinkClient::Private::readFrames()
{
    QPointer<AppLinkClient> self(q);
    QLocalSocket* from = socket;
    reader.feed(from->readAll());
    QVariantMap frame;
    // The order of the tests matters: if the client was deleted, this object went with it, so self
    // is checked before the members socket and reader are touched. A changed socket means the
    // reader now belongs to another link.
    while (self && socket == from && reader.next(&frame) == wire::FrameReader::Status::Frame) {
        // Set before the delivery, so a handler that asks isAccepted() during the first call gets
        // true.
        accepted = true;
        deliverFrame(frame, from);
    }
    if (self && socket == from && reader.failed()) {
        // Set before abort(), which can emit disconnected() and so run linkGone(); that then finds
        // this reason and keeps it.
        error = QStringLiteral("the Agent sent a stream that cannot be read: %1").arg(reader.error());
        Q_EMIT q->protocolError(error);
        from->abort();
    }
}

void AppLinkClient::Private::deliverFrame(const QVariantMap& frame, QLocalSocket* from)
{
    const wire::Message message = wire::decodeMessage(frame);
    if (const auto* bad = std::get_if<wire::BadMessage>(&message)) {
        // A frame that holds no valid message costs only itself: the link stays up and the next
        // frame is read. Only a stream the reader cannot follow ends the link.
        Q_EMIT q->protocolError(QStringLiteral("dropped %1").arg(bad->reason));
    } else if (std::holds_alternative<wire::Reply>(message)) {
        // sendCall() encodes its calls without a replyID, so no reply can be due.
        Q_EMIT q->protocolError(QStringLiteral("dropped a reply; this client asks nothing"));
    } else {
        deliverCall(std::get<wire::Call>(message), from);
    }
}

void AppLinkClient::Private::deliverCall(const wire::Call& call, QLocalSocket* from)
{
    // Built on the first call and shared by all clients, as the table is constant.
    static const wire::SelectorIndex<AppCall> index(kAppCalls);
    const AppCall* appCall = index.find(call.selector);
    if (!appCall) {
        Q_EMIT q->protocolError(QStringLiteral("dropped unknown selector \"%1\"").arg(call.selector));
        return;
    }
    QString why;
    const Delivery delivery = appCall->prepare(call.arguments, answerTo(call, from), &why);
    if (!delivery) {
        Q_EMIT q->protocolError(QStringLiteral("dropped %1: %2").arg(call.selector, why));
        return;
    }
    // A slot on callReceived may delete the client and this object with it, so self is tested
    // before the member handler. The delivery is a local and survives that. Without a handler the
    // call is still signalled.
    QPointer<AppLinkClient> self(q);
    Q_EMIT q->callReceived(call.selector, call.arguments);
    if (self && handler) {
        delivery(*handler);
    }
}

void AppLinkClient::Private::linkGone()
{
    if (gone) {
        return;
    }
    // Set before the signal, so a slot already sees isConnected() as false, and the waiting loops
    // end.
    gone = true;
    if (error.isEmpty()) {
        // Started for this connection (socket activation), an Agent that
        // could not start leaves it unanswered: its note says why.
        const QString failure = accepted ? QString() : applinksocket::startFailure(socketPath);
        // Whether a frame ever came tells a closed link from a refused one: the Agent's server
        // deletes a connection it refuses without sending a frame. A recorded start failure takes
        // precedence over the refusal.
        error = accepted        ? QStringLiteral("the Agent closed the link")
            : failure.isEmpty() ? QStringLiteral("the Agent on %1 refused the connection").arg(socketPath)
                                : QStringLiteral("the Agent could not start (see its log): %1").arg(failure);
    }
    Q_EMIT q->disconnected();
}

AppLinkClient::AppLinkClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{ }

AppLinkClient::~AppLinkClient()
{
    // The signals are cut first, so abort() cannot run linkGone() and emit from a client being
    // destroyed. Bytes still queued are dropped; call flush() beforehand to keep them.
    if (d->socket) {
        d->socket->disconnect(this);
        d->socket->abort();
    }
}

QString AppLinkClient::defaultSocketPath()
{
    return applinksocket::path(Settings::load());
}

QByteArray AppLinkClient::makeBookmark(const QString& path)
{
    return bookmark::make(path, bookmark::Scope::Plain);
}

// The handler is not owned: it must outlive its use here or be replaced by null first.
void AppLinkClient::setHandler(AppLinkHandler* handler)
{
    d->handler = handler;
}

// Blocks for up to timeoutMs. True means connected to a socket that passed the user check, not
// that the Agent accepted the link; waitForAccepted() tells that.
bool AppLinkClient::connectToAgent(const QString& socketPath, int timeoutMs)
{
    disconnectFromAgent();
    d->socketPath = socketPath.isEmpty() ? defaultSocketPath() : socketPath;
    // A half frame left by the previous link would otherwise be read as the start of this one's
    // stream.
    d->reader = wire::FrameReader();
    d->accepted = false;
    d->gone = false;
    d->socket = new QLocalSocket(this);
    d->socket->connectToServer(d->socketPath);
    if (!d->socket->waitForConnected(timeoutMs)) {
        d->error = d->connectError();
        delete d->socket;
        d->socket = nullptr;
        return false;
    }
    QString why;
    // Checked before the signals are connected and before any call can be sent, so a listener that
    // fails gets no data and none of its frames are read.
    if (!applinksocket::servedByThisUser(d->socket->socketDescriptor(), &why)) {
        d->error = QStringLiteral("refusing the socket %1: %2; nothing was sent").arg(d->socketPath, why);
        d->socket->abort();
        delete d->socket;
        d->socket = nullptr;
        return false;
    }
    connect(d->socket, &QLocalSocket::readyRead, this, [this] { d->readFrames(); });
    connect(d->socket, &QLocalSocket::disconnected, this, [this] { d->linkGone(); });
    d->error.clear();
    return true;
}

bool AppLinkClient::waitForAccepted(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (d->socket && !d->accepted && !d->gone && !deadline.hasExpired()) {
        // waitForReadyRead() answers only to new data, so bytes already buffered skip the wait and
        // go to the event loop. A wait lasts at most 50 ms to let other events run: with 400 ms
        // left it is 50, with 30 left it is 30.
        if (d->socket->bytesAvailable() == 0) {
            d->socket->waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // A reason set by linkGone() or a protocol error stays. The socket can be null even after a
    // good connect, as a slot run by the loop may have disconnected.
    if (!d->accepted && d->error.isEmpty()) {
        d->error = d->socket ? QStringLiteral("the Agent on %1 did not answer").arg(d->socketPath)
                             : QStringLiteral("not connected to the Agent");
    }
    return d->accepted;
}

bool AppLinkClient::isAccepted() const
{
    return d->accepted;
}

// Does not ask for acceptance, so calls can be sent before the Agent's first frame arrives.
bool AppLinkClient::isConnected() const
{
    return d->socket && !d->gone && d->socket->state() == QLocalSocket::ConnectedState;
}

QString AppLinkClient::socketPath() const
{
    return d->socketPath;
}

QString AppLinkClient::errorString() const
{
    return d->error;
}

bool AppLinkClient::flush(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (isConnected() && d->socket->bytesToWrite() > 0 && !deadline.hasExpired()) {
        d->socket->waitForBytesWritten(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 100)));
    }
    // An empty queue means the system took the bytes, not that the Agent has read them. Without a
    // socket the answer is false, though nothing is queued.
    return d->socket && d->socket->bytesToWrite() == 0;
}

// Having no link counts as disconnected. Frames that arrive during the wait are still delivered,
// so handlers can run inside this call.
bool AppLinkClient::waitForDisconnected(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (d->socket && !d->gone && !deadline.hasExpired()) {
        d->socket->waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return !d->socket || d->gone;
}

void AppLinkClient::disconnectFromAgent()
{
    if (!d->socket) {
        return;
    }
    QLocalSocket* socket = d->socket;
    // Cut before closing, so a disconnect asked for by the caller does not emit disconnected() or
    // set an error.
    socket->disconnect(this);
    d->socket = nullptr;
    socket->flush();
    socket->disconnectFromServer();
    // Deletion is deferred because a handler may call this from within the socket's own readyRead
    // signal. Bytes still queued when it is deleted are lost, so call flush() first when the last
    // calls matter.
    socket->deleteLater();
}

// True means the whole frame was queued, not that the Agent received it. When the link is down, an
// earlier reason is kept rather than replaced by the general text.
bool AppLinkClient::sendCall(const QString& selector, const QVariantMap& arguments)
{
    if (!isConnected()) {
        if (d->error.isEmpty()) {
            d->error = QStringLiteral("not connected to the Agent");
        }
        return false;
    }
    QString why;
    const auto frame = wire::encodeFrame(wire::encodeCall({selector, arguments, std::nullopt}), &why);
    if (!frame) {
        d->error = QStringLiteral("cannot send %1: %2").arg(selector, why);
        return false;
    }
    if (d->socket->write(*frame) != frame->size()) {
        d->error = QStringLiteral("cannot send %1: %2").arg(selector, d->socket->errorString());
        return false;
    }
    return true;
}

// An ordinary call: connectToAgent() does not send it, so the caller must.
bool AppLinkClient::handshake()
{
    return sendOutgoing(*this, wire::encodeCall<agent::handshake>());
}

bool AppLinkClient::setInMeeting(bool inMeeting)
{
    return sendOutgoing(*this, wire::encodeCall<agent::setInMeeting>(inMeeting));
}

bool AppLinkClient::updateUpcomingMeetings(const QVariantList& meetings)
{
    return sendOutgoing(*this, wire::encodeCall<agent::updateUpcomingMeetings>(meetings));
}

// An empty optional is passed on as such and not turned into an empty map.
bool AppLinkClient::setNextAgendaPoint(const std::optional<QVariantMap>& point)
{
    return sendOutgoing(*this, wire::encodeCall<agent::setNextAgendaPoint>(point));
}

// Both arguments are bools, so the compile-time check of the senders cannot notice them swapped.
bool AppLinkClient::setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications)
{
    return sendOutgoing(*this, wire::encodeCall<agent::setHasAgendaTimes>(hasAgendaTimes, usesNotifications));
}

bool AppLinkClient::uploadContent(
    const QVariantList& content, const QString& userID, const QString& meetingID)
{
    return sendOutgoing(*this, wire::encodeCall<agent::uploadContent>(content, userID, meetingID));
}

bool AppLinkClient::cancelUploadForMeetingID(const QString& meetingID)
{
    return sendOutgoing(*this, wire::encodeCall<agent::cancelUploadForMeetingID>(meetingID));
}

bool AppLinkClient::terminateWhenPossible()
{
    return sendOutgoing(*this, wire::encodeCall<agent::terminateWhenPossible>());
}

bool AppLinkClient::setIsLoggedIn(bool loggedIn)
{
    return sendOutgoing(*this, wire::encodeCall<agent::setIsLoggedIn>(loggedIn));
}

// Usage comes first, then the limit; both have one type, so a swap would compile.
bool AppLinkClient::setUserStorageUsage(qint64 usage, qint64 limit)
{
    return sendOutgoing(*this, wire::encodeCall<agent::setUserStorageUsage>(usage, limit));
}

bool AppLinkClient::identifyUser(const QString& user, const QVariantMap& traits)
{
    return sendOutgoing(*this, wire::encodeCall<agent::identifyUser>(user, traits));
}

bool AppLinkClient::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    return sendOutgoing(*this, wire::encodeCall<agent::trackEvent>(event, user, properties));
}

bool AppLinkClient::agentLog(const QString& message, bool debug, bool error)
{
    return sendOutgoing(*this, wire::encodeCall<agent::agentLog>(message, debug, error));
}

// The answer comes as a separate agentStatus call to the handler, not as a reply, which
// deliverFrame() would drop.
bool AppLinkClient::requestAgentStatus()
{
    return sendOutgoing(*this, wire::encodeCall<agent::requestAgentStatus>());
}

} // namespace qv
