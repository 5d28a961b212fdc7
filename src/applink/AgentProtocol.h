#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The operations the main app calls on the Agent over the app link, in the
// order the protocol declares them. Each is a one-way message. Each member is
// a row of the operation table (wire/Protocol.h), which gives its selector and
// the types of its arguments; the dispatch checks at compile time that the
// member takes exactly those. QAgent implements this; the app link decodes a
// call, checks its argument types and invokes the member on the main thread in
// arrival order.
namespace qv {

class AgentProtocol
{
public:
    virtual ~AgentProtocol() = default;

    virtual void handshake() = 0;
    virtual void setInMeeting(bool inMeeting) = 0;
    virtual void updateUpcomingMeetings(const QVariantList& meetings) = 0;
    virtual void setNextAgendaPoint(const std::optional<QVariantMap>& point) = 0;
    virtual void setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications) = 0;
    virtual void uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID)
        = 0;
    virtual void cancelUploadForMeetingID(const QString& meetingID) = 0;
    virtual void terminateWhenPossible() = 0;
    virtual void setIsLoggedIn(bool loggedIn) = 0;
    virtual void setUserStorageUsage(qint64 usage, qint64 limit) = 0;
    virtual void identifyUser(const QString& user, const QVariantMap& traits) = 0;
    virtual void trackEvent(
        const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
        = 0;
    virtual void agentLog(const QString& message, bool debug, bool error) = 0;
    // This Agent's own: answered with agentStatus: (what it holds, see docs/applink.md).
    virtual void requestAgentStatus() = 0;
};

} // namespace qv
