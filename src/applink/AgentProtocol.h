#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The operations the main app calls on the Agent over the app link, in the
// order the protocol declares them. Each is a one-way message; the wire names
// are the selectors given with each member. QAgent implements this; the app
// link decodes a call, checks its argument types and invokes the member on the
// main thread in arrival order.
namespace qv {

class AgentProtocol
{
public:
    virtual ~AgentProtocol() = default;

    virtual void handshake() = 0; // "handshake"
    virtual void setInMeeting(bool inMeeting) = 0; // "setInMeeting:"
    virtual void updateUpcomingMeetings(const QVariantList& meetings) = 0; // "updateUpcomingMeetings:"
    virtual void setNextAgendaPoint(const std::optional<QVariantMap>& point) = 0; // "setNextAgendaPoint:"
    virtual void setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications)
        = 0; // "setHasAgendaTimes:usesNotifications:"
    virtual void uploadContent(const QVariantList& content, const QString& userID,
        const QString& meetingID)
        = 0; // "uploadContent:forUserID:meetingID:"
    virtual void cancelUploadForMeetingID(const QString& meetingID) = 0; // "cancelUploadForMeetingID:"
    virtual void terminateWhenPossible() = 0; // "terminateWhenPossible"
    virtual void setIsLoggedIn(bool loggedIn) = 0; // "setIsLoggedIn:"
    virtual void setUserStorageUsage(qint64 usage, qint64 limit) = 0; // "setUserStorageUsage:limit:"
    virtual void identifyUser(const QString& user, const QVariantMap& traits)
        = 0; // "identifyUser:withTraits:"
    virtual void trackEvent(const QString& event, const std::optional<QString>& user,
        const QVariantMap& properties)
        = 0; // "trackEvent:user:properties:"
    virtual void agentLog(const QString& message, bool debug, bool error) = 0; // "agentLog:debug:error:"
};

} // namespace qv
