#pragma once

#include "applink/AgentProtocol.h"
#include "applink/AppLinkConnection.h"
#include "applink/AppLinkServer.h"
#include "applink/AppProtocol.h"
#include "core/DisconnectedApp.h"
#include "foundation/RelayLog.h"
#include "foundation/Settings.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/UserDefaults.h"
#include "statusmenu/MenuCommand.h"
#include "statusmenu/MenuModel.h"
#include "upload/UploadRuntime.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

// The Agent's one long-lived object. It owns the Agent's state (the app link,
// the meeting state the main app pushes, the upload jobs, the analytics queue,
// the status item) and coordinates the subsystems that do the work. It is the
// application delegate (start-up and ending), implements AgentProtocol for the
// main app, and is the delegate of the app link's listener.
//
// Everything runs on the main thread.
//
//   starting --start-up done--> waiting for the main app <--link lost-- linked
//                                        |--connection accepted------------^
//   any state --terminateWhenPossible with jobs running--> ending on last job
//     --no job running (each gone or waiting for its retry)--> ended
//   any state --terminate()--> ended
namespace qv {

class AnalyticsQueue;
class AppearanceMonitor;
class QAgentUpload;
class Services;
class UploadCoordinator;
class StatusItem;
class StatusMenu;

class QAgent final : public QObject, public AgentProtocol, public AppLinkListenerDelegate, public MenuModel
{
public:
    // What the process entry hands to the Agent besides its services.
    struct Options
    {
        // The user defaults' file; empty for the standard one.
        QString userDefaultsPath;
        // Ends the application with an exit code once applicationWillTerminate has run.
        // None: QCoreApplication::exit.
        std::function<void(int exitCode)> endApplication;
        // A post-launch command set before start-up (a debugging aid of the
        // process entry; the status menu sets it in normal use).
        std::optional<MenuCommand> postLaunchAppAction;
        // How long a job with failed items waits before its retry, at first
        // (passes refused for good lengthen it: upload/RetryBackoff.h).
        std::chrono::milliseconds uploadRetryDelay = upload::kRetryDelay;
    };

    // The services (the settings, the clients) belong to the caller and outlive the Agent.
    QAgent(Services& services, Options options);
    ~QAgent() override;
    QAgent(const QAgent&) = delete;
    QAgent& operator=(const QAgent&) = delete;

    // --- Application delegate -------------------------------------------------

    // The start-up sequence, in its twelve steps. Call once, from the event loop.
    void applicationDidFinishLaunching();
    // The last step before the process ends.
    void applicationWillTerminate();
    // An orderly end at once (the platform's terminate:): applicationWillTerminate,
    // then the event loop ends with the exit code. Nothing the Agent was asked
    // afterwards is performed. Later calls do nothing.
    void terminate(int exitCode);
    void terminate() override { terminate(0); }
    bool isEnding() const { return m_ending; }

    // Whether the Agent may end now: true exactly when no upload job runs (a
    // job waiting for its retry keeps its files for the next start).
    bool canTerminate();

    // --- AgentProtocol ----------------------------------------------------------

    void handshake() override;
    void setInMeeting(bool inMeeting) override;
    void updateUpcomingMeetings(const QVariantList& meetings) override;
    void setNextAgendaPoint(const std::optional<QVariantMap>& point) override;
    void setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications) override;
    void uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID) override;
    void cancelUploadForMeetingID(const QString& meetingID) override;
    void terminateWhenPossible() override;
    void setIsLoggedIn(bool loggedIn) override;
    void setUserStorageUsage(qint64 usage, qint64 limit) override;
    void identifyUser(const QString& user, const QVariantMap& traits) override;
    void trackEvent(
        const QString& event, const std::optional<QString>& user, const QVariantMap& properties) override;
    // The relay log: passed to the main app while it is connected, dropped otherwise.
    void agentLog(const QString& message, bool debug, bool error) override;
    // Answers with agentStatus: what the upload jobs are doing, the multipart
    // uploads recorded, the analytics events queued, the reachability.
    void requestAgentStatus() override;

    // --- The app link -------------------------------------------------------------

    // Creates and starts the listener on the socket of the settings (start-up
    // step 11). False when it cannot listen; the Agent then ends (exit code 1,
    // or 3 when another Agent serves the socket).
    bool startXPC();
    // The listener delegate: accepts a connection that passed the peer check.
    bool shouldAcceptNewConnection(AppLinkServer& listener, AppLinkConnection& connection) override;
    // The listener, once startXPC made it.
    AppLinkServer* listener() const { return m_listener.get(); }
    // Clears the link after the current connection closed; keeps the Agent running.
    void stopAndTerminateService();

    // The main app: its proxy while linked, else an object on which every call is lost.
    AppProtocol& app() { return m_app ? static_cast<AppProtocol&>(*m_app) : m_disconnectedApp; }
    bool isLinked() const { return m_app != nullptr; }
    // Runs `done` once what was sent to the linked main app so far has left
    // the Agent; never when no main app is linked or the link goes first.
    void whenWrittenToApp(std::function<void()> done);
    // The relay log for subsystems.
    RelayLog relayLog();

    // The main app while it is connected, else null (for the status menu).
    AppProtocol* connectedApp() const override { return m_app.get(); }

    // The command to perform once the main app connects (the status menu sets it
    // while no main app is connected; a later one replaces an earlier one; None clears it).
    void setPostLaunchAppAction(MenuCommand command) override;
    std::optional<MenuCommand> postLaunchAppAction() const { return m_postLaunchAppAction; }

    // --- Upload jobs ----------------------------------------------------------------

    // Restarts upload work left from an earlier run (start-up step 9).
    void checkForLocalPendingUploads();
    quint64 uploadTimeLeft() const { return m_uploadTimeLeft; }
    // The latest time left of any job; the status item's tooltip follows it.
    void setUploadTimeLeft(quint64 seconds);
    // Brings the status item's upload tooltip up to date (after a job started or left).
    void updateUploadToolTip();
    bool terminateASAP() const { return m_terminateASAP; }
    // The coordinator's notice that a job has left or started waiting for its
    // retry and none runs (also after a cancellation that found none):
    // agentCanTerminate: true, and the end when the Agent was asked to end.
    void noUploadJobRunning();
    // The first job in the list for this meeting, or none.
    QAgentUpload* uploadWithUUID(const QString& meetingID) const;
    UploadCoordinator& uploadCoordinator() { return *m_uploadCoordinator; }

    // --- Analytics ------------------------------------------------------------------

    // Reads the events file into the queue (start-up step 4); empty when it is
    // missing or no list.
    void loadAnalyticsQueue();
    // A secret asked of the Secret Service has its answer (Services::lookUpSecrets).
    void secretSettled(const QString& key);
    // The reachability monitor's change notice. A change to reachable also
    // makes the upload jobs waiting for their retry retry now.
    void networkStateChanged();
    // Sends the queued analytics when the network is reachable (start-up step 12).
    void sendAnalytics();
    QVariantList events() const;
    bool hasNetwork() const;
    ReachabilityMonitor* reachability() const { return m_reachability.get(); }

    // The machine's public address and its country, as last looked up.
    static QString ipAddress();
    static QString country();

    // --- The status menu --------------------------------------------------------------

    // Creates the status item and attaches the first menu (start-up step 10).
    void setupUI();
    // Attaches the menu for the current state to the status item.
    void attachFreshMenu();
    // Sets the status item's image and alternate image for the current state.
    void updateMenuImages();
    // Retitles the menu items that show state (storage, meetings, agenda, uploads).
    void updateMenuTitles();
    StatusMenu* statusMenu() const { return m_statusMenu.get(); }
    StatusItem* statusItem() const { return m_statusItem.get(); }

    // The texts the status menu shows, from the current state.
    QString storageString() const override;
    QString storageStringFromUsedBytes(qint64 usedBytes) const;
    bool isUploading() const override;
    QString uploadTimeLeftString() const override;
    QString nextMeetingTimeStringFromNow() const override;
    // The stored-meetings fallback of the menu: the list in memory as it stands.
    void setUpcomingMeetings(const QVariantList& meetings) override { m_upcomingMeetings = meetings; }

    // --- State, read by the subsystems -------------------------------------------------

    bool isLoggedIn() const override { return m_loggedIn; }
    bool isInMeeting() const override { return m_inMeeting; }
    bool hasAgendaTimes() const override { return m_hasAgendaTimes; }
    bool usesNotifications() const override { return m_usesNotifications; }
    std::optional<QVariantMap> nextAgendaPoint() const override { return m_nextAgendaPoint; }
    QVariantList upcomingMeetings() const override { return m_upcomingMeetings; }
    qint64 storageUsage() const { return m_storageUsage; }
    // The upload jobs raise the usage by what they store.
    void setStorageUsage(qint64 bytes) { m_storageUsage = bytes; }
    qint64 storageLimit() const { return m_storageLimit; }
    UserDefaults& userDefaults() { return m_defaults; }
    const Settings& settings() const;
    Services& services() { return m_services; }

    // One system-log line with the whole state (a debugging aid, on SIGUSR1).
    void logState();

private:
    void log(const char* selector, const QString& format, std::initializer_list<QVariant> arguments,
        bool debug = false, bool error = false);
    void logStartupStep(int step, const char* name);
    void connectionInvalidated(AppLinkConnection* connection, const QString& description);
    void performPostLaunchAppAction();

    Services& m_services;
    UserDefaults m_defaults;
    std::function<void(int)> m_endApplication;
    bool m_ending = false;

    // The app link.
    std::unique_ptr<AppLinkServer> m_listener;
    QPointer<AppLinkConnection> m_connection;
    std::shared_ptr<AppLinkProxy> m_app;
    DisconnectedApp m_disconnectedApp;
    std::optional<MenuCommand> m_postLaunchAppAction;

    // The meeting state the main app pushes.
    bool m_loggedIn = false;
    bool m_inMeeting = false;
    // The answer of the reachability monitor's last notice.
    bool m_wasReachable = false;
    bool m_hasAgendaTimes = false;
    bool m_usesNotifications = false;
    std::optional<QVariantMap> m_nextAgendaPoint;
    QVariantList m_upcomingMeetings;
    qint64 m_storageUsage = 0;
    qint64 m_storageLimit = 0;

    quint64 m_uploadTimeLeft = 0;
    bool m_terminateASAP = false;
    // The upload jobs and their handling.
    std::unique_ptr<UploadCoordinator> m_uploadCoordinator;

    // Analytics.
    std::unique_ptr<AnalyticsQueue> m_analytics;
    std::unique_ptr<ReachabilityMonitor> m_reachability;

    // The status item and its menus; made by setupUI.
    std::unique_ptr<AppearanceMonitor> m_appearance;
    std::unique_ptr<StatusMenu> m_statusMenu;
    std::unique_ptr<StatusItem> m_statusItem;
};

} // namespace qv
