/*
 * Replaces both ends that the status menu talks to with in-memory objects, so a test can set any
 * state and read back what the menu did. The menu queries the model through const getters that
 * return public fields, so changing a field takes effect at the next query. Commands go out
 * through the linked app, which turns them into strings in call order. Meeting lists come back
 * either through a stored reply callback or directly through the model's setters.
 */
#pragma once

#include "applink/AppProtocol.h"
#include "platform/UserDefaults.h"
#include "statusmenu/MenuModel.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <vector>

// The Agent's side of the status menu as tests set it up: plain state, the
// upcoming-meetings store of the user defaults, and a main app that records
// every call it receives and keeps the replies it owes.
namespace qv::test {

class RecordingApp final : public AppProtocol
{
public:
    // One entry per recorded call, in order. A call with an argument puts it after a colon, so
    // opening meeting m1 gives "openMeetingWithID:m1"; map arguments are left out.
    QStringList calls;
    // Replies are held here until a test invokes one, which lets it check the menu both before and
    // after the answer arrives.
    std::vector<UpcomingMeetingsReply> pendingReplies;

    void actionItem() override { calls << "actionItem"; }
    void screenNote() override { calls << "screenNote"; }
    void notes() override { calls << "notes"; }
    void startNextAgendaPoint() override { calls << "startNextAgendaPoint"; }
    void stopMeeting() override { calls << "stopMeeting"; }
    void readyForAppUploads() override { calls << "readyForAppUploads"; }
    void openMeetingWithID(const QString& id) override { calls << "openMeetingWithID:" + id; }
    void startMeetingWithID(const QString& id) override { calls << "startMeetingWithID:" + id; }
    void createNewMeeting() override { calls << "createNewMeeting"; }
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override
    {
        calls << "agentUpcomingMeetings:";
        pendingReplies.push_back(std::move(reply));
    }
    void uploadSucceeded(const QVariantMap&) override { calls << "uploadSucceeded:"; }
    void uploadFailed(const QVariantMap&) override { calls << "uploadFailed:"; }
    void uploadCancelled(const QVariantMap&) override { calls << "uploadCancelled:"; }
    void disableUpdatesCheck(bool disable) override
    {
        calls << QStringLiteral("disableUpdatesCheck:%1").arg(disable ? "true" : "false");
    }
    void agentCanTerminate(bool can) override
    {
        calls << QStringLiteral("agentCanTerminate:%1").arg(can ? "true" : "false");
    }
    void quit() override { calls << "quit"; }
    // Logging and status calls leave no entry, so tests can compare the whole call list without
    // them.
    void agentLog(const QString&, bool, bool) override { }
    void agentStatus(const QVariantMap&) override { }
};

// The start stays a QDateTime inside the map, because the model's sort reads it back with
// toDateTime().
inline QVariantMap meeting(const QString& id, const QString& title, const QDateTime& start)
{
    return {{"id", id}, {"title", title}, {"startDate", start}};
}

class MenuTestModel final : public MenuModel
{
public:
    explicit MenuTestModel(UserDefaults& store)
        : defaults(store)
    { }

    // Held by reference, so the store must outlive the model.
    UserDefaults& defaults;
    bool loggedIn = false;
    bool inMeeting = false;
    bool agendaTimes = false;
    bool notifications = false;
    std::optional<QVariantMap> agendaPoint;
    QVariantList meetings;
    QString storage = QStringLiteral("12% of 5GB used");
    bool uploading = false;
    QString timeLeft;
    QString meetingTime = QStringLiteral("2h 5m");
    // Null means that no main app is connected.
    AppProtocol* linkedApp = nullptr;
    MenuCommand postLaunchAppAction = MenuCommand::None;
    int terminations = 0;

    bool isLoggedIn() const override { return loggedIn; }
    bool isInMeeting() const override { return inMeeting; }
    bool hasAgendaTimes() const override { return agendaTimes; }
    bool usesNotifications() const override { return notifications; }
    std::optional<QVariantMap> nextAgendaPoint() const override { return agendaPoint; }
    QVariantList upcomingMeetings() const override { return meetings; }
    QString storageString() const override { return storage; }
    bool isUploading() const override { return uploading; }
    QString uploadTimeLeftString() const override { return timeLeft; }
    QString nextMeetingTimeStringFromNow() const override { return meetingTime; }
    AppProtocol* connectedApp() const override { return linkedApp; }
    void setPostLaunchAppAction(MenuCommand command) override { postLaunchAppAction = command; }
    // Sorts by start time, then updates both memory and the stored defaults, so the two hold the
    // same order.
    void updateUpcomingMeetings(const QVariantList& list) override
    {
        QVariantList sorted = list;
        // A stable sort keeps meetings with equal start times in the order they came.
        std::stable_sort(sorted.begin(), sorted.end(), [](const QVariant& a, const QVariant& b) {
            return a.toMap().value("startDate").toDateTime() < b.toMap().value("startDate").toDateTime();
        });
        meetings = sorted;
        defaults.setObject(kDefaultsUpcomingMeetingsKey, sorted);
    }
    // Changes memory alone: the list is neither sorted nor written to the defaults.
    void setUpcomingMeetings(const QVariantList& list) override { meetings = list; }
    // Counts the request instead of ending the process, so the test can go on and check it.
    void terminate() override { ++terminations; }
};

} // namespace qv::test
