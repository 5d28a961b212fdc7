#pragma once

#include "applink/AgentProtocol.h"
#include "applink/AppProtocol.h"
#include "applink/PeerCheck.h"
#include "platform/PeerCredentials.h"
#include "wire/Frame.h"
#include "wire/Message.h"
#include "wire/Operation.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLocalSocket;

namespace qv {

class AppLinkProxy;

// What the app link holds for its peers. A peer that does not read what it is
// sent, or sends more than the Agent takes in, is closed rather than let the
// Agent grow; new peers past the last connection are refused at once.
struct ConnectionLimits
{
    // Bytes written to one peer and not yet taken by it.
    qint64 maxQueuedToPeer = 64LL << 20;
    // Incoming bytes buffered across every connection: a connection whose
    // bytes would pass it is closed. It lets one frame of the largest size in.
    qint64 maxBufferedIncoming = 320LL << 20;
    // Connections open at once (accepted and not yet invalidated).
    int maxConnections = 64;
    // How long a connection closed with frames still queued may take to hand
    // them to its peer before it is cut.
    int closeGraceMs = 3000;
};

// One connection of the app link, from the Agent's side. Incoming calls go to
// the exported object (the AgentProtocol implementation) on the main thread,
// one at a time, in the order they arrived, from resume() on. The main app is
// called through remoteObjectProxy().
//
// The connection ends when the peer closes it or the socket breaks, or when
// the peer sends a stream that cannot be read (a bad length, a frame that is
// no property-list dictionary): then invalidated() is emitted once, pending
// replies are dropped, and the AppLinkServer deletes the object later. Calls
// with an unknown selector or unsound arguments are logged and dropped; the
// connection stays up.
class AppLinkConnection : public QObject
{
    Q_OBJECT

public:
    // Reports a call to the main app that could not be delivered.
    using ErrorHandler = std::function<void(const QString& error)>;

    AppLinkConnection(QLocalSocket* socket, std::optional<PeerCredentials> peer, QObject* parent = nullptr);
    ~AppLinkConnection() override;

    AppLinkConnection(const AppLinkConnection&) = delete;
    AppLinkConnection& operator=(const AppLinkConnection&) = delete;

    // Where incoming calls go. Not owned; must outlive the connection or be reset.
    void setExportedObject(AgentProtocol* agent) { m_exported = agent; }
    AgentProtocol* exportedObject() const { return m_exported; }

    // Starts delivering incoming calls, from the next turn of the event loop
    // on (never inside this call). Calling it again does nothing.
    void resume();
    bool isResumed() const { return m_resumed; }

    // A proxy that calls the main app on this connection. A call that cannot be
    // delivered (the connection is gone, a value has no wire form) is reported
    // to the handler; the default writes the error to the system log.
    std::shared_ptr<AppLinkProxy> remoteObjectProxy(ErrorHandler onError = {});

    bool isValid() const { return !m_invalidated; }
    std::optional<PeerCredentials> peer() const { return m_peer; }
    // For log lines: "<AppLinkConnection 0x... pid 1234 uid 1000>".
    QString description() const;

    // For a connection a newer one replaced. The frames it has received (read
    // already or waiting in the kernel's socket) are carried out first, in
    // order, up to the bytes its limits let in: at once, or, when a call on
    // it runs the event loop, once that call returns. What its peer sends
    // after that is refused with a log line. Then it closes once what was
    // sent has reached the peer, or after the grace time of its limits;
    // invalidated() follows.
    void closeReplaced();
    bool isReplaced() const { return m_replaced; }

    // Runs `done` once every byte sent so far has left the Agent for the peer
    // (it is in the kernel's socket, which the peer reads even after the
    // Agent has gone); never when the connection goes first.
    void whenWritten(std::function<void()> done);

    // Sends one call; false, with the reason, when it cannot be delivered.
    bool sendCall(const wire::Call& call, QString* error);
    // Sends a call that awaits an answer; the handler runs on the main thread
    // with the reply's value when it arrives, never when the link goes first.
    bool sendCallWithReply(
        wire::Call call, std::function<void(const QVariant& value)> onReply, QString* error);

Q_SIGNALS:
    // The connection can no longer be used: the peer went away, the socket
    // broke or the stream could not be read. Emitted once, after resume().
    void invalidated();

private:
    friend class AppLinkServer;
    // Set by the server before the connection is offered: the limits, the
    // count of incoming bytes the server's connections share, and the check
    // of the peer that each frame passes before it is handled.
    void setLimits(const ConnectionLimits& limits, std::shared_ptr<qint64> sharedIncoming);
    void setPeerRecheck(std::function<PeerVerdict()> recheck) { m_recheck = std::move(recheck); }
    // While the listener's delegate decides, nothing is delivered, even if it
    // runs the event loop; delivery starts after it has answered.
    void holdDelivery(bool held);

    void processIncoming();
    // Hands every whole frame read so far on, while this connection lives.
    void deliverFrames(const QPointer<AppLinkConnection>& self);
    void handleFrame(const QVariantMap& frame);
    void handleReply(const wire::Reply& reply);
    void handleSocketGone();
    void closeUnreadable(const QString& reason);
    // The replacement's steps: take in what has arrived, and once it is
    // carried out, refuse what follows and close.
    void takeReceived();
    void finishReplaced();
    void closeWhenWritten();
    // Reads what the peer of a replaced connection sent after the
    // replacement and logs each frame of it as refused.
    void refuseLate();
    void closeWithReason(const QString& reason);
    void runWriteWaiters();
    void invalidate();
    void accountIncoming();

    ConnectionLimits m_limits;
    std::shared_ptr<qint64> m_sharedIncoming;
    qint64 m_countedIncoming = 0;
    std::function<PeerVerdict()> m_recheck;
    bool m_closing = false;
    bool m_replaced = false;
    qint64 m_refusedLate = 0;
    // Bytes handed to the socket and bytes it has written, and what waits for them.
    qint64 m_bytesQueued = 0;
    qint64 m_bytesWritten = 0;
    std::vector<std::pair<qint64, std::function<void()>>> m_writeWaiters;

    QLocalSocket* m_socket;
    std::optional<PeerCredentials> m_peer;
    AgentProtocol* m_exported = nullptr;
    wire::FrameReader m_reader;
    QHash<qint64, std::function<void(const QVariant&)>> m_pendingReplies;
    qint64 m_nextReplyID = 1;
    bool m_resumed = false;
    bool m_invalidated = false;
    bool m_processing = false;
    bool m_held = false;
};

// The main app as the Agent sees it: every AppProtocol call becomes a frame on
// the connection. Calls are sent in the order made. Once the connection is gone
// every call reports to the error handler.
class AppLinkProxy final : public AppProtocol
{
public:
    AppLinkProxy(AppLinkConnection* connection, AppLinkConnection::ErrorHandler onError);

    void actionItem() override;
    void screenNote() override;
    void notes() override;
    void startNextAgendaPoint() override;
    void stopMeeting() override;
    void readyForAppUploads() override;
    void openMeetingWithID(const QString& meetingID) override;
    void startMeetingWithID(const QString& meetingID) override;
    void createNewMeeting() override;
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override;
    void uploadSucceeded(const QVariantMap& report) override;
    void uploadFailed(const QVariantMap& report) override;
    void uploadCancelled(const QVariantMap& report) override;
    void disableUpdatesCheck(bool disable) override;
    void agentCanTerminate(bool canTerminate) override;
    void quit() override;
    void agentLog(const QString& message, bool debug, bool error) override;
    void agentStatus(const QVariantMap& status) override;

    // For log lines: "<AppLinkProxy 0x... on <AppLinkConnection ...>>".
    QString description() const;

private:
    void send(wire::Outgoing outgoing);

    QPointer<AppLinkConnection> m_connection;
    QString m_connectionDescription;
    AppLinkConnection::ErrorHandler m_onError;
};

} // namespace qv
