#include "AppLinkClient.h"

#include "wire/Bookmark.h"
#include "wire/Frame.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

namespace qv {
namespace {

using wire::ArgumentReader;
using Deliver = void (*)(AppLinkHandler&, ArgumentReader&, const AppLinkHandler::UpcomingMeetingsReply&);

struct AppCall
{
    const char* selector;
    Deliver deliver; // reads the arguments; calls the handler only when all are sound
};

// clang-format off
const AppCall kAppCalls[] = {
    {"actionItem", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.actionItem(); }},
    {"screenNote", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.screenNote(); }},
    {"notes", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.notes(); }},
    {"startNextAgendaPoint", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.startNextAgendaPoint(); }},
    {"stopMeeting", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.stopMeeting(); }},
    {"readyForAppUploads", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.readyForAppUploads(); }},
    {"openMeetingWithID:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QString id = r.text("openMeetingWithID");
        if (r.ok()) h.openMeetingWithID(id);
    }},
    {"startMeetingWithID:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QString id = r.text("startMeetingWithID");
        if (r.ok()) h.startMeetingWithID(id);
    }},
    {"createNewMeeting", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.createNewMeeting(); }},
    {"agentUpcomingMeetings:", [](AppLinkHandler& h, ArgumentReader&, const auto& reply) {
        h.agentUpcomingMeetings(reply);
    }},
    {"uploadSucceeded:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QVariantMap report = r.dictionary("uploadSucceeded");
        if (r.ok()) h.uploadSucceeded(report);
    }},
    {"uploadFailed:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QVariantMap report = r.dictionary("uploadFailed");
        if (r.ok()) h.uploadFailed(report);
    }},
    {"uploadCancelled:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QVariantMap report = r.dictionary("uploadCancelled");
        if (r.ok()) h.uploadCancelled(report);
    }},
    {"disableUpdatesCheck:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const bool disable = r.boolean("disableUpdatesCheck");
        if (r.ok()) h.disableUpdatesCheck(disable);
    }},
    {"agentCanTerminate:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const bool canTerminate = r.boolean("agentCanTerminate");
        if (r.ok()) h.agentCanTerminate(canTerminate);
    }},
    {"quit", [](AppLinkHandler& h, ArgumentReader&, const auto&) { h.quit(); }},
    {"agentLog:debug:error:", [](AppLinkHandler& h, ArgumentReader& r, const auto&) {
        const QString message = r.text("agentLog");
        const bool debug = r.boolean("debug");
        const bool error = r.boolean("error");
        if (r.ok()) h.agentLog(message, debug, error);
    }},
};
// clang-format on

const QHash<QString, Deliver>& appCalls()
{
    static const QHash<QString, Deliver> table = [] {
        QHash<QString, Deliver> map;
        for (const AppCall& call : kAppCalls) {
            map.insert(QLatin1String(call.selector), call.deliver);
        }
        return map;
    }();
    return table;
}

// Checks the arguments without a handler, so that a bad call is never signalled.
class NullHandler final : public AppLinkHandler
{ };

QString absoluteEnv(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? value : QString();
}

} // namespace

struct AppLinkClient::Private
{
    QLocalSocket* socket = nullptr;
    QString socketPath;
    QString error;
    wire::FrameReader reader;
    AppLinkHandler* handler = nullptr;
    bool accepted = false;
    bool gone = false;
};

AppLinkClient::AppLinkClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{ }

AppLinkClient::~AppLinkClient()
{
    if (d->socket) {
        d->socket->disconnect(this);
        d->socket->abort();
    }
}

QString AppLinkClient::defaultSocketPath()
{
    const QString configured = absoluteEnv("QUORVANDEL_APPLINK_SOCKET");
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    const QString folder = runtime.isEmpty() ? QStringLiteral("/tmp/quorvandel-%1").arg(::getuid())
                                             : runtime + QStringLiteral("/quorvandel");
    return folder + QStringLiteral("/com.quorvandel.Agent.socket");
}

QByteArray AppLinkClient::makeBookmark(const QString& path)
{
    return bookmark::make(path, bookmark::Scope::Plain);
}

void AppLinkClient::setHandler(AppLinkHandler* handler)
{
    d->handler = handler;
}

bool AppLinkClient::connectToAgent(const QString& socketPath, int timeoutMs)
{
    disconnectFromAgent();
    d->socketPath = socketPath.isEmpty() ? defaultSocketPath() : socketPath;
    d->reader = wire::FrameReader();
    d->accepted = false;
    d->gone = false;
    d->socket = new QLocalSocket(this);
    d->socket->connectToServer(d->socketPath);
    if (!d->socket->waitForConnected(timeoutMs)) {
        const auto kind = d->socket->error();
        if (kind == QLocalSocket::ServerNotFoundError || kind == QLocalSocket::ConnectionRefusedError) {
            d->error = QStringLiteral("no Agent is listening on %1").arg(d->socketPath);
        } else {
            d->error = QStringLiteral("cannot connect to the Agent on %1: %2")
                           .arg(d->socketPath, d->socket->errorString());
        }
        delete d->socket;
        d->socket = nullptr;
        return false;
    }
    connect(d->socket, &QLocalSocket::readyRead, this, [this] {
        QPointer<AppLinkClient> self(this);
        QLocalSocket* socket = d->socket;
        d->reader.feed(socket->readAll());
        QVariantMap frame;
        while (self && d->socket == socket && d->reader.next(&frame) == wire::FrameReader::Status::Frame) {
            d->accepted = true;
            const wire::Message message = wire::decodeMessage(frame);
            if (const auto* bad = std::get_if<wire::BadMessage>(&message)) {
                Q_EMIT protocolError(QStringLiteral("dropped %1").arg(bad->reason));
                continue;
            }
            if (std::holds_alternative<wire::Reply>(message)) {
                Q_EMIT protocolError(QStringLiteral("dropped a reply; this client asks nothing"));
                continue;
            }
            const auto& call = std::get<wire::Call>(message);
            const auto deliver = appCalls().constFind(call.selector);
            if (deliver == appCalls().cend()) {
                Q_EMIT protocolError(QStringLiteral("dropped unknown selector \"%1\"").arg(call.selector));
                continue;
            }
            NullHandler check;
            ArgumentReader checker(call.arguments);
            (*deliver)(check, checker, {});
            if (!checker.ok()) {
                Q_EMIT protocolError(QStringLiteral("dropped %1: %2").arg(call.selector, checker.error()));
                continue;
            }
            AppLinkHandler::UpcomingMeetingsReply reply;
            if (call.replyID) {
                const qint64 id = *call.replyID;
                QPointer<QLocalSocket> target(socket);
                reply = [target, id](const QVariantList& meetings) {
                    if (!target || target->state() != QLocalSocket::ConnectedState) {
                        return;
                    }
                    const auto bytes = wire::encodeFrame(wire::encodeReply({id, meetings}));
                    if (bytes) {
                        target->write(*bytes);
                    }
                };
            }
            Q_EMIT callReceived(call.selector, call.arguments);
            if (self && d->handler) {
                ArgumentReader reader(call.arguments);
                (*deliver)(*d->handler, reader, reply);
            }
        }
        if (self && d->socket == socket && d->reader.failed()) {
            d->error
                = QStringLiteral("the Agent sent a stream that cannot be read: %1").arg(d->reader.error());
            Q_EMIT protocolError(d->error);
            socket->abort();
        }
    });
    connect(d->socket, &QLocalSocket::disconnected, this, [this] {
        if (!d->gone) {
            d->gone = true;
            if (d->error.isEmpty()) {
                d->error = d->accepted
                    ? QStringLiteral("the Agent closed the link")
                    : QStringLiteral("the Agent on %1 refused the connection").arg(d->socketPath);
            }
            Q_EMIT disconnected();
        }
    });
    d->error.clear();
    return true;
}

bool AppLinkClient::waitForAccepted(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (d->socket && !d->accepted && !d->gone && !deadline.hasExpired()) {
        if (d->socket->bytesAvailable() == 0) {
            d->socket->waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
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
    return d->socket && d->socket->bytesToWrite() == 0;
}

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
    socket->disconnect(this);
    d->socket = nullptr;
    socket->flush();
    socket->disconnectFromServer();
    socket->deleteLater();
}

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

bool AppLinkClient::handshake()
{
    return sendCall(QStringLiteral("handshake"));
}

bool AppLinkClient::setInMeeting(bool inMeeting)
{
    return sendCall(QStringLiteral("setInMeeting:"), {{QStringLiteral("setInMeeting"), inMeeting}});
}

bool AppLinkClient::updateUpcomingMeetings(const QVariantList& meetings)
{
    return sendCall(
        QStringLiteral("updateUpcomingMeetings:"), {{QStringLiteral("updateUpcomingMeetings"), meetings}});
}

bool AppLinkClient::setNextAgendaPoint(const std::optional<QVariantMap>& point)
{
    QVariantMap arguments;
    if (point) {
        arguments.insert(QStringLiteral("setNextAgendaPoint"), *point);
    }
    return sendCall(QStringLiteral("setNextAgendaPoint:"), arguments);
}

bool AppLinkClient::setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications)
{
    return sendCall(QStringLiteral("setHasAgendaTimes:usesNotifications:"),
        {{QStringLiteral("setHasAgendaTimes"), hasAgendaTimes},
            {QStringLiteral("usesNotifications"), usesNotifications}});
}

bool AppLinkClient::uploadContent(
    const QVariantList& content, const QString& userID, const QString& meetingID)
{
    return sendCall(QStringLiteral("uploadContent:forUserID:meetingID:"),
        {{QStringLiteral("uploadContent"), content}, {QStringLiteral("forUserID"), userID},
            {QStringLiteral("meetingID"), meetingID}});
}

bool AppLinkClient::cancelUploadForMeetingID(const QString& meetingID)
{
    return sendCall(QStringLiteral("cancelUploadForMeetingID:"),
        {{QStringLiteral("cancelUploadForMeetingID"), meetingID}});
}

bool AppLinkClient::terminateWhenPossible()
{
    return sendCall(QStringLiteral("terminateWhenPossible"));
}

bool AppLinkClient::setIsLoggedIn(bool loggedIn)
{
    return sendCall(QStringLiteral("setIsLoggedIn:"), {{QStringLiteral("setIsLoggedIn"), loggedIn}});
}

bool AppLinkClient::setUserStorageUsage(qint64 usage, qint64 limit)
{
    return sendCall(QStringLiteral("setUserStorageUsage:limit:"),
        {{QStringLiteral("setUserStorageUsage"), usage}, {QStringLiteral("limit"), limit}});
}

bool AppLinkClient::identifyUser(const QString& user, const QVariantMap& traits)
{
    return sendCall(QStringLiteral("identifyUser:withTraits:"),
        {{QStringLiteral("identifyUser"), user}, {QStringLiteral("withTraits"), traits}});
}

bool AppLinkClient::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    QVariantMap arguments {{QStringLiteral("trackEvent"), event}, {QStringLiteral("properties"), properties}};
    if (user) {
        arguments.insert(QStringLiteral("user"), *user);
    }
    return sendCall(QStringLiteral("trackEvent:user:properties:"), arguments);
}

bool AppLinkClient::agentLog(const QString& message, bool debug, bool error)
{
    return sendCall(QStringLiteral("agentLog:debug:error:"),
        {{QStringLiteral("agentLog"), message}, {QStringLiteral("debug"), debug},
            {QStringLiteral("error"), error}});
}

} // namespace qv
