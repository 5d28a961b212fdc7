#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// The main app's operations that the Agent calls, in the order the protocol
// declares them. Every call is one-way; agentUpcomingMeetings: answers through
// its reply handler (on the main thread), or never when the link goes away.
// The app link's proxy implements this by sending frames.
namespace qv {

class AppProtocol
{
public:
    using UpcomingMeetingsReply = std::function<void(const QVariantList& meetings)>;

    virtual ~AppProtocol() = default;

    virtual void actionItem() = 0; // "actionItem"
    virtual void screenNote() = 0; // "screenNote"
    virtual void notes() = 0; // "notes"
    virtual void startNextAgendaPoint() = 0; // "startNextAgendaPoint"
    virtual void stopMeeting() = 0; // "stopMeeting"
    virtual void readyForAppUploads() = 0; // "readyForAppUploads"
    virtual void openMeetingWithID(const QString& meetingID) = 0; // "openMeetingWithID:"
    virtual void startMeetingWithID(const QString& meetingID) = 0; // "startMeetingWithID:"
    virtual void createNewMeeting() = 0; // "createNewMeeting"
    virtual void agentUpcomingMeetings(UpcomingMeetingsReply reply) = 0; // "agentUpcomingMeetings:"
    virtual void uploadSucceeded(const QVariantMap& report) = 0; // "uploadSucceeded:"
    virtual void uploadFailed(const QVariantMap& report) = 0; // "uploadFailed:"
    virtual void uploadCancelled(const QVariantMap& report) = 0; // "uploadCancelled:"
    virtual void disableUpdatesCheck(bool disable) = 0; // "disableUpdatesCheck:"
    virtual void agentCanTerminate(bool canTerminate) = 0; // "agentCanTerminate:"
    virtual void quit() = 0; // "quit"
    virtual void agentLog(const QString& message, bool debug, bool error) = 0; // "agentLog:debug:error:"
};

} // namespace qv
