#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// The main app's side of the app link: connect to the Agent's socket, call
// the Agent's operations, and receive the Agent's calls through a handler.
//
//   qv::AppLinkClient client;
//   MyHandler handler;                 // a qv::AppLinkHandler
//   client.setHandler(&handler);
//   if (!client.connectToAgent()) { qWarning() << client.errorString(); }
//   client.setIsLoggedIn(true);
//
// Everything runs on the thread that owns the client, inside its event loop.
namespace qv {

// The main app's operations that the Agent calls. Override the ones you
// handle; the others do nothing.
class AppLinkHandler
{
public:
    using UpcomingMeetingsReply = std::function<void(const QVariantList& meetings)>;

    virtual ~AppLinkHandler() = default;

    virtual void actionItem() { }
    virtual void screenNote() { }
    virtual void notes() { }
    virtual void startNextAgendaPoint() { }
    virtual void stopMeeting() { }
    virtual void readyForAppUploads() { }
    virtual void openMeetingWithID(const QString& meetingID) { (void)meetingID; }
    virtual void startMeetingWithID(const QString& meetingID) { (void)meetingID; }
    virtual void createNewMeeting() { }
    // Answer by calling reply with the meeting records (now or later, once);
    // not calling it leaves the Agent without an answer.
    virtual void agentUpcomingMeetings(UpcomingMeetingsReply reply) { (void)reply; }
    virtual void uploadSucceeded(const QVariantMap& report) { (void)report; }
    virtual void uploadFailed(const QVariantMap& report) { (void)report; }
    virtual void uploadCancelled(const QVariantMap& report) { (void)report; }
    virtual void disableUpdatesCheck(bool disable) { (void)disable; }
    virtual void agentCanTerminate(bool canTerminate) { (void)canTerminate; }
    virtual void quit() { }
    virtual void agentLog(const QString& message, bool debug, bool error)
    {
        (void)message;
        (void)debug;
        (void)error;
    }
    // This Agent's own: its answer to requestAgentStatus (see docs/applink.md).
    virtual void agentStatus(const QVariantMap& status) { (void)status; }
};

class AppLinkClient : public QObject
{
    Q_OBJECT

public:
    explicit AppLinkClient(QObject* parent = nullptr);
    ~AppLinkClient() override;

    AppLinkClient(const AppLinkClient&) = delete;
    AppLinkClient& operator=(const AppLinkClient&) = delete;

    // The socket the Agent serves, by the Agent's own rule: the setting
    // applink.socket of its settings file or $QUORVANDEL_APPLINK_SOCKET, else
    // $XDG_RUNTIME_DIR/quorvandel/com.quorvandel.Agent.socket, else
    // /tmp/quorvandel-$UID/com.quorvandel.Agent.socket.
    static QString defaultSocketPath();

    // Makes a plain bookmark of a file, for uploadContent's items.
    static QByteArray makeBookmark(const QString& path);

    // Receives the Agent's calls; not owned. Without one the calls are only signalled.
    void setHandler(AppLinkHandler* handler);

    // Connects to the Agent's socket (the default when empty). False, with
    // errorString() ("no Agent is listening on PATH"), when that fails.
    bool connectToAgent(const QString& socketPath = {}, int timeoutMs = 3000);
    // Waits until the Agent has accepted the connection, which it shows by its
    // first call (readyForAppUploads). False when it closes the link first
    // (it refused this process) or the time runs out.
    bool waitForAccepted(int timeoutMs = 3000);
    bool isAccepted() const;
    bool isConnected() const;
    QString socketPath() const;
    QString errorString() const;

    // Waits until every call made so far has been handed to the socket.
    bool flush(int timeoutMs = 5000);
    // Waits until the Agent closes the link (it ended).
    bool waitForDisconnected(int timeoutMs);
    void disconnectFromAgent();

    // The Agent's operations. Each sends one call; false, with errorString(),
    // when there is no link or an argument has no wire form.
    bool handshake();
    bool setInMeeting(bool inMeeting);
    bool updateUpcomingMeetings(const QVariantList& meetings);
    bool setNextAgendaPoint(const std::optional<QVariantMap>& point);
    bool setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications);
    bool uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID);
    bool cancelUploadForMeetingID(const QString& meetingID);
    bool terminateWhenPossible();
    bool setIsLoggedIn(bool loggedIn);
    bool setUserStorageUsage(qint64 usage, qint64 limit);
    bool identifyUser(const QString& user, const QVariantMap& traits);
    bool trackEvent(const QString& event, const std::optional<QString>& user, const QVariantMap& properties);
    bool agentLog(const QString& message, bool debug, bool error);
    // This Agent's own: asks for what it holds; it answers with agentStatus:.
    bool requestAgentStatus();

    // Any call by its selector and labelled arguments (for tools and tests).
    bool sendCall(const QString& selector, const QVariantMap& arguments = {});

Q_SIGNALS:
    // Every well-formed call the Agent makes, before the handler sees it.
    void callReceived(const QString& selector, const QVariantMap& arguments);
    // The Agent sent something this client cannot use; it was dropped.
    void protocolError(const QString& message);
    // The link is gone (the Agent ended, refused this process, or the stream broke).
    void disconnected();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace qv
