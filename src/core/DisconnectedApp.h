#pragma once

#include "applink/AppProtocol.h"

// The main app while none is connected: every call is lost, a reply never comes.
// Also the base of stand-ins that answer only a few calls.
namespace qv {

class DisconnectedApp : public AppProtocol
{
public:
    void actionItem() override { }
    void screenNote() override { }
    void notes() override { }
    void startNextAgendaPoint() override { }
    void stopMeeting() override { }
    void readyForAppUploads() override { }
    void openMeetingWithID(const QString&) override { }
    void startMeetingWithID(const QString&) override { }
    void createNewMeeting() override { }
    void agentUpcomingMeetings(UpcomingMeetingsReply) override { }
    void uploadSucceeded(const QVariantMap&) override { }
    void uploadFailed(const QVariantMap&) override { }
    void uploadCancelled(const QVariantMap&) override { }
    void disableUpdatesCheck(bool) override { }
    void agentStatus(const QVariantMap&) override { }
    void agentCanTerminate(bool) override { }
    void quit() override { }
    void agentLog(const QString&, bool, bool) override { }
};

} // namespace qv
