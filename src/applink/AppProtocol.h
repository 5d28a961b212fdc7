#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// The main app's operations that the Agent calls, in the order the protocol
// declares them. Every call is one-way; agentUpcomingMeetings: answers through
// its reply handler (on the main thread), or never when the link goes away.
// Each member is a row of the operation table (wire/Protocol.h), which gives
// its selector and argument types. The app link's proxy implements this by
// sending frames.
namespace qv {

class AppProtocol
{
public:
    using UpcomingMeetingsReply = std::function<void(const QVariantList& meetings)>;

    virtual ~AppProtocol() = default;

    virtual void actionItem() = 0;
    virtual void screenNote() = 0;
    virtual void notes() = 0;
    virtual void startNextAgendaPoint() = 0;
    virtual void stopMeeting() = 0;
    virtual void readyForAppUploads() = 0;
    virtual void openMeetingWithID(const QString& meetingID) = 0;
    virtual void startMeetingWithID(const QString& meetingID) = 0;
    virtual void createNewMeeting() = 0;
    virtual void agentUpcomingMeetings(UpcomingMeetingsReply reply) = 0;
    virtual void uploadSucceeded(const QVariantMap& report) = 0;
    virtual void uploadFailed(const QVariantMap& report) = 0;
    virtual void uploadCancelled(const QVariantMap& report) = 0;
    virtual void disableUpdatesCheck(bool disable) = 0;
    virtual void agentCanTerminate(bool canTerminate) = 0;
    virtual void quit() = 0;
    virtual void agentLog(const QString& message, bool debug, bool error) = 0;
    // This Agent's own: the answer to requestAgentStatus.
    virtual void agentStatus(const QVariantMap& status) = 0;
};

} // namespace qv
