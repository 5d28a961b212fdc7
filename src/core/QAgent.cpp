#include "core/QAgent.h"

#include "analytics/AnalyticsQueue.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "core/Services.h"
#include "core/UpcomingMeetings.h"
#include "core/UploadCoordinator.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "helpers/StatusTexts.h"
#include "platform/AppearanceMonitor.h"
#include "platform/Locations.h"
#include "platform/SocketActivation.h"
#include "statusmenu/StatusItem.h"
#include "statusmenu/StatusMenu.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>

#include <algorithm>

namespace qv {
namespace {

constexpr const char* kClassName = "QAgent";
constexpr const char* kDidFinishLaunching = "applicationDidFinishLaunching:";
constexpr const char* kShouldAccept = "listener:shouldAcceptNewConnection:";

// Exit codes of an Agent that could not serve the app link.
constexpr int kExitCannotListen = 1;
// Another listener serves the socket: it stays theirs, and this Agent is not
// started again for it.
constexpr int kExitAlreadyServed = 0;

// Turns the setting's text into a monitor mode. Text that is not recognised does not stop
// start-up: it is logged with its value and automatic detection is used.
ReachabilityMonitor::Mode reachabilityMode(const Settings& settings)
{
    const QString text = settings.string(QStringLiteral("network.reachability"));
    if (const auto mode = ReachabilityMonitor::modeFromSetting(text)) {
        return *mode;
    }
    systemLog(formatText(QStringLiteral("AGENT: network.reachability %@ is none of auto, reachable, "
                                        "unreachable; using auto"),
        {text}));
    return ReachabilityMonitor::Mode::Automatic;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("YES") : QStringLiteral("NO");
}

} // namespace

// Members are built in declaration order, not in the order written here. m_services comes first,
// which settings() relies on, and the coordinator receives *this while the analytics, reachability
// and menu members do not exist yet, so its constructor must not call back into them.
QAgent::QAgent(Services& services, Options options)
    : m_services(services)
    , m_defaults(options.userDefaultsPath.isEmpty() ? UserDefaults() : UserDefaults(options.userDefaultsPath))
    , m_endApplication(std::move(options.endApplication))
    , m_postLaunchAppAction(options.postLaunchAppAction)
    , m_uploadCoordinator(std::make_unique<UploadCoordinator>(*this, options.uploadRetryDelay))
    , m_reachability(std::make_unique<ReachabilityMonitor>(reachabilityMode(settings())))
{
    // Without a handler from the process entry, ending means leaving the Qt event loop with the
    // exit code.
    if (!m_endApplication) {
        m_endApplication = [](int exitCode) { QCoreApplication::exit(exitCode); };
    }
    // The services outlive the Agent, so an answer may arrive after it is gone. The QPointer is
    // null by then and the callback does nothing, where a plain pointer would dangle.
    m_services.whenSecretSettled([agent = QPointer<QAgent>(this)](const QString& key) {
        if (agent) {
            agent->secretSettled(key);
        }
    });
}

// Passes a settled secret to the part that waits for it; other keys are ignored. A write key that
// settles before loadAnalyticsQueue has made the queue needs no action here, hence the test of
// m_analytics.
void QAgent::secretSettled(const QString& key)
{
    if (m_ending) {
        return;
    }
    if (key == QLatin1String("s3.secret_access_key")) {
        m_uploadCoordinator->storageSecretSettled();
    } else if (key == QLatin1String("analytics.write_key") && m_analytics) {
        // Made before the key was had, the tracker takes it now.
        m_services.tracker().setWriteKey(settings().secret(key));
        // Told only after the tracker holds the key, so whatever the queue does in response
        // already finds it there.
        m_analytics->writeKeyArrived();
    }
}

// Defaulted here and not in the header, because the unique_ptr members need the complete types of
// classes the header only declares.
QAgent::~QAgent() = default;

const Settings& QAgent::settings() const
{
    return m_services.settings();
}

// Writes to the relay log, so the message reaches the main app only while one is linked. Messages
// that must survive without a link go through systemLog instead.
void QAgent::log(const char* selector, const QString& format, std::initializer_list<QVariant> arguments,
    bool debug, bool error)
{
    agentLog(operationText(kClassName, selector, format, arguments), debug, error);
}

// Uses the system log because no main app is linked during start-up. operationText fills the first
// %s with the operation's name, so the arguments begin at %d: step 4 ends in "step 4
// loadAnalyticsQueue".
void QAgent::logStartupStep(int step, const char* name)
{
    systemLog(operationText(kClassName, kDidFinishLaunching, QStringLiteral("AGENT: %s step %d %s"),
        {step, QLatin1String(name)}));
}

// --- Start-up and ending ----------------------------------------------------------

void QAgent::applicationDidFinishLaunching()
{
    logStartupStep(1, "write build version");
    m_defaults.setObject(QLatin1String(kDefaultsVersionKey), QStringLiteral(QV_BUILD_VERSION));

    logStartupStep(2, "create upload list");

    logStartupStep(3, "restore logged-in flag");
    // Restored before the menu is built in step 10, so the first menu already reflects the last
    // known login state.
    m_loggedIn = m_defaults.boolForKey(QLatin1String(kDefaultsLoggedInKey));

    logStartupStep(4, "loadAnalyticsQueue");
    // Has to come before steps 5 to 7: they use m_analytics without a null check, and so does
    // networkStateChanged once it is connected.
    loadAnalyticsQueue();

    logStartupStep(5, "report analytics records");
    log(kDidFinishLaunching, QStringLiteral("AGENT: %s found %lu analytics records"),
        {static_cast<quint64>(m_analytics->events().size())}, true, false);

    logStartupStep(6, "read network state");
    m_analytics->setHasNetwork(m_reachability->isReachable());

    logStartupStep(7, "register networkStateChanged");
    // Connected before the monitor starts, so that a change reported during or right after start()
    // is not missed.
    connect(m_reachability.get(), &ReachabilityMonitor::changed, this, &QAgent::networkStateChanged);

    logStartupStep(8, "start reachability monitor");
    QString error;
    // A monitor that cannot start is logged and start-up goes on; the Agent can still serve the
    // main app.
    if (!m_reachability->start(&error)) {
        systemLog(QStringLiteral("AGENT: reachability monitor: ") + error);
    }

    logStartupStep(9, "checkForLocalPendingUploads");
    // Runs before the status item exists. Jobs that report progress now are harmless, since
    // updateUploadToolTip and updateMenuTitles test their pointers first.
    checkForLocalPendingUploads();

    logStartupStep(10, "setupUI");
    setupUI();

    logStartupStep(11, "startXPC");
    // The link opens only after uploads, analytics and menu are in place, because an accepted
    // connection uses them at once. On false, startXPC has already called terminate(), so the
    // remaining step is skipped.
    if (!startXPC()) {
        return;
    }

    logStartupStep(12, "sendAnalytics");
    sendAnalytics();
}

void QAgent::applicationWillTerminate()
{
    // The status menu removes its appearance observer here. The analytics
    // queue is written on every change and pending uploads are found again at
    // the next start-up, so nothing else is left to save.
    systemLog(operationText(kClassName, "applicationWillTerminate:", QStringLiteral("AGENT: %s")));
}

void QAgent::terminate(int exitCode)
{
    if (m_ending) {
        return;
    }
    // Set before the end is carried out, so a call that comes back in from
    // applicationWillTerminate or the end handler finds the Agent ending and cannot end it twice.
    m_ending = true;
    applicationWillTerminate();
    m_endApplication(exitCode);
}

bool QAgent::canTerminate()
{
    const std::size_t jobs = m_uploadCoordinator->runningJobCount();
    log("canTerminate", QStringLiteral("AGENT: %s %lu"), {static_cast<quint64>(jobs)});
    return jobs == 0;
}

// Ends at once when no job runs. Otherwise it only leaves a mark, and noUploadJobRunning()
// performs the end when the last running job has left or begun to wait for its retry.
void QAgent::terminateWhenPossible()
{
    if (m_ending) {
        return;
    }
    log("terminateWhenPossible", QStringLiteral("AGENT terminateWhenPossible: %s"), {});
    if (canTerminate()) {
        terminate();
        return;
    }
    systemLog(operationText(
        kClassName, "terminateWhenPossible", QStringLiteral("AGENT: %s ending once no upload runs")));
    // Nothing clears this mark again, so a request to end stays in force even if the main app
    // disconnects or further jobs start meanwhile.
    m_terminateASAP = true;
}

void QAgent::requestAgentStatus()
{
    if (m_ending) {
        return;
    }
    const QVariantMap status {
        {QStringLiteral("jobs"), m_uploadCoordinator->jobStatus()},
        {QStringLiteral("multipartUploads"), m_uploadCoordinator->multipartStatus()},
        {QStringLiteral("analyticsEvents"), qint64(events().size())},
        {QStringLiteral("reachable"), hasNetwork()},
        {QStringLiteral("terminating"), m_terminateASAP},
    };
    app().agentStatus(status);
}

// --- The relay log ------------------------------------------------------------------

void QAgent::agentLog(const QString& message, bool debug, bool error)
{
    if (m_ending) {
        return;
    }
    app().agentLog(message, debug, error);
}

RelayLog QAgent::relayLog()
{
    // The returned log may be kept by a subsystem for longer than the Agent lives; the guarded
    // pointer turns late messages into no-ops.
    QPointer<QAgent> self(this);
    return RelayLog([self](const QString& message, bool debug, bool error) {
        if (self) {
            self->agentLog(message, debug, error);
        }
    });
}

// --- The app link ---------------------------------------------------------------------

bool QAgent::startXPC()
{
    // A repeated call keeps the existing listener. Going on would destroy it and take the service
    // manager's socket a second time.
    if (m_listener) {
        return true;
    }
    const QString operation = operationName(kClassName, "startXPC");
    AppLinkServer::Options options = AppLinkServer::Options::fromSettings(settings());
    // Started by the service manager for the main app's first connection:
    // serve the socket it hands over, with that connection waiting on it.
    options.passedDescriptor = activation::takeListeningSocket();
    m_listener = std::make_unique<AppLinkServer>(std::move(options));
    // The delegate is set before listen(), so a connection already waiting on a passed socket
    // finds someone to decide about it.
    m_listener->setDelegate(this);
    systemLog(formatText(QStringLiteral("AGENT: %s listener %@"), {operation, m_listener->description()}));
    QString error;
    switch (m_listener->listen(&error)) {
    case AppLinkServer::ListenResult::Listening:
        if (m_listener->isActivated()) {
            systemLog(
                formatText(QStringLiteral("AGENT: %s serving the socket the service manager passed: %@"),
                    {operation, m_listener->socketPath()}));
        }
        return true;
    case AppLinkServer::ListenResult::AlreadyServed:
        systemLog(formatText(QStringLiteral("AGENT: %s %@; ending"), {operation, error}));
        // terminate() sets m_ending and asks for the end but returns here, so false tells the
        // caller to stop its own sequence. The same holds for the failure below.
        terminate(kExitAlreadyServed);
        return false;
    case AppLinkServer::ListenResult::Failed:
        break;
    }
    systemLog(formatText(QStringLiteral("AGENT: %s cannot listen: %@; ending"), {operation, error}));
    terminate(kExitCannotListen);
    return false;
}

// Installs the offered connection as the current link. The order matters: handlers first, then the
// old link's last calls, then the new proxy, then the greetings to the main app, and last the
// command that waited for a link.
bool QAgent::shouldAcceptNewConnection(AppLinkServer& listener, AppLinkConnection& connection)
{
    const QString operation = operationName(kClassName, kShouldAccept);
    systemLog(LogLevel::Debug,
        formatText(QStringLiteral("AGENT: %s listener: %@"), {operation, listener.description()}));
    if (m_ending) {
        return false;
    }
    // The server has checked the peer (same user, and an allowed program when
    // so configured) before it offers the connection here.
    connection.setExportedObject(this);
    // The handler may run when the connection object is already gone. The guarded pointer tells
    // that case apart, and the description is copied now because it could not be asked for then.
    QPointer<AppLinkConnection> offered(&connection);
    const QString offeredDescription = connection.description();
    connect(
        &connection, &AppLinkConnection::invalidated, this, [this, offered, offeredDescription, operation] {
            systemLog(LogLevel::Debug, formatText(QStringLiteral("AGENT: %s"), {operation}));
            connectionInvalidated(offered.data(), offeredDescription);
        });
    connection.resume();

    // One link at a time. The one replaced first carries out the calls it had
    // received, as if the newer one had come after them, and closes once its
    // peer has what was sent to it.
    const bool replacing = m_connection && m_connection != &connection;
    // m_connection and m_app still name the old link while closeReplaced() runs, so the old peer's
    // remaining calls are handled against its own link. Only afterwards are both switched.
    if (replacing) {
        const QString replacedDescription = m_connection->description();
        m_connection->closeReplaced();
        // One of the calls just carried out may have been terminateWhenPossible. The Agent is then
        // ending, and the new connection is refused instead of being linked to it.
        if (m_ending) {
            return false;
        }
        systemLog(formatText(QStringLiteral("AGENT: %s connection %@ replaced by %@; its meeting ends"),
            {operation, replacedDescription, connection.description()}));
    }
    m_connection = &connection;
    // A call that cannot be delivered is only logged; it does not clear the link. That is left to
    // the connection's invalidated signal.
    m_app = connection.remoteObjectProxy(
        [](const QString& error) { systemLog(formatText(QStringLiteral("%@"), {error})); });
    systemLog(formatText(QStringLiteral("AGENT: %s connection %@ app %@"),
        {operation, connection.description(), m_app->description()}));
    // Runs after m_app is set, because the menu asks connectedApp() whether a main app is there.
    if (m_statusMenu) {
        m_statusMenu->mainAppChanged();
    }
    app().readyForAppUploads();
    app().agentCanTerminate(true);
    m_uploadCoordinator->mainAppLinked();
    // The replaced link's meeting ends with it, as at its close; the newer
    // link hears what the menu asks then, and its own calls, delivered from
    // the next turn of the event loop on, start from the state this leaves.
    if (replacing) {
        // Comes after the switch to the new link. Done earlier, anything the menu asks while it is
        // rebuilt would go to the connection being closed.
        setInMeeting(false);
    }
    if (m_postLaunchAppAction) {
        performPostLaunchAppAction();
    }
    return true;
}

// Without a link `done` is dropped, not run, so a caller must not depend on it for work that has
// to happen in any case.
void QAgent::whenWrittenToApp(std::function<void()> done)
{
    if (m_app && m_connection) {
        m_connection->whenWritten(std::move(done));
    }
}

void QAgent::connectionInvalidated(AppLinkConnection* connection, const QString& description)
{
    // The null test is needed on its own: m_connection is a guarded pointer too, so when the
    // current link is already cleared, a destroyed connection would compare equal to it and be
    // taken for the current one.
    if (connection == nullptr || connection != m_connection) {
        // An earlier connection that a newer one replaced: the current link stays.
        systemLog(operationText(kClassName, "stopAndTerminateService",
            QStringLiteral("AGENT: %s replaced connection %@ closed; the current link stays"),
            {description}));
        return;
    }
    stopAndTerminateService();
}

void QAgent::stopAndTerminateService()
{
    // Both pointers are cleared before setInMeeting(false), so the menu it attaches is built for
    // the unlinked state. Running uploads and the listener are left alone, and a new main app can
    // connect later.
    m_connection = nullptr;
    m_app = nullptr;
    setInMeeting(false);
    systemLog(operationText(kClassName, "stopAndTerminateService",
        QStringLiteral("AGENT: %s connection %@ app %@"), {QVariant(), QVariant()}));
}

void QAgent::performPostLaunchAppAction()
{
    // Copied out because the member is reset below. The caller has checked that a command is set;
    // dereferencing an empty optional would be undefined.
    const MenuCommand command = *m_postLaunchAppAction;
    systemLog(operationText(kClassName, kShouldAccept,
        QStringLiteral("AGENT: %s executing postLaunchAppAction %@"), {selectorName(command)}));
    app().disableUpdatesCheck(disablesUpdatesCheck(command));
    // Reset before the command is performed, so it runs once and not again at the next connection.
    // A command that perform() itself might set is also not wiped out afterwards.
    m_postLaunchAppAction.reset();
    if (m_statusMenu) {
        m_statusMenu->perform(command);
    }
}

// --- Meeting state pushed by the main app ----------------------------------------------

void QAgent::handshake()
{
    if (m_ending) {
        return;
    }
    log("handshake", QStringLiteral("AGENT: %s"), {});
    if (m_statusItem) {
        m_statusItem->refreshUpcomingMeetings();
    }
}

// Reached from the main app and also from a lost or replaced link, which both count as the end of
// the meeting. The coordinator learns the new state before the menu and the images are refreshed
// from it.
void QAgent::setInMeeting(bool inMeeting)
{
    if (m_ending) {
        return;
    }
    m_inMeeting = inMeeting;
    m_uploadCoordinator->setInMeeting(inMeeting);
    attachFreshMenu();
    updateMenuImages();
}

void QAgent::updateUpcomingMeetings(const QVariantList& meetings)
{
    if (m_ending) {
        return;
    }
    // Sorted because nextMeetingTimeStringFromNow() takes the first entry as the next meeting. The
    // sorted list is also stored in the user defaults, so it outlasts this run.
    m_upcomingMeetings = sortedByStartDate(meetings);
    m_defaults.setObject(QLatin1String(kDefaultsUpcomingMeetingsKey), m_upcomingMeetings);
    updateMenuTitles();
}

void QAgent::setNextAgendaPoint(const std::optional<QVariantMap>& point)
{
    if (m_ending) {
        return;
    }
    // An empty optional clears the agenda point; the titles are then refreshed without one.
    m_nextAgendaPoint = point;
    updateMenuTitles();
}

void QAgent::setHasAgendaTimes(bool hasAgendaTimes, bool usesNotifications)
{
    if (m_ending) {
        return;
    }
    m_hasAgendaTimes = hasAgendaTimes;
    m_usesNotifications = usesNotifications;
    // These flags call for a freshly attached menu, whereas changes of storage, meetings or the
    // next agenda point only retitle the items of the present one.
    attachFreshMenu();
}

void QAgent::setIsLoggedIn(bool loggedIn)
{
    if (m_ending) {
        return;
    }
    m_loggedIn = loggedIn;
    // Written at each change so that start-up step 3 can restore it before any main app has
    // connected.
    m_defaults.setBool(QLatin1String(kDefaultsLoggedInKey), loggedIn);
    attachFreshMenu();
}

void QAgent::setUserStorageUsage(qint64 usage, qint64 limit)
{
    if (m_ending) {
        return;
    }
    m_storageUsage = usage;
    m_storageLimit = limit;
    updateMenuTitles();
}

// --- Upload jobs ------------------------------------------------------------------------

void QAgent::uploadContent(const QVariantList& content, const QString& userID, const QString& meetingID)
{
    if (m_ending) {
        return;
    }
    m_uploadCoordinator->uploadContent(content, userID, meetingID);
}

void QAgent::cancelUploadForMeetingID(const QString& meetingID)
{
    if (m_ending) {
        return;
    }
    m_uploadCoordinator->cancelUploadForMeetingID(meetingID);
}

void QAgent::checkForLocalPendingUploads()
{
    m_uploadCoordinator->checkForLocalPendingUploads();
}

QAgentUpload* QAgent::uploadWithUUID(const QString& meetingID) const
{
    return m_uploadCoordinator->uploadWithUUID(meetingID);
}

// Keeps a single value for the whole Agent: with several jobs, the one that reported last decides
// what is shown.
void QAgent::setUploadTimeLeft(quint64 seconds)
{
    m_uploadTimeLeft = seconds;
    updateUploadToolTip();
}

void QAgent::updateUploadToolTip()
{
    if (m_statusItem) {
        m_statusItem->updateToolTip();
    }
    updateMenuTitles();
}

void QAgent::noUploadJobRunning()
{
    // Sent before a possible terminate(), because once m_ending is set the Agent is on its way out
    // and the main app would not be told.
    app().agentCanTerminate(true);
    if (m_terminateASAP) {
        terminate();
    }
}

// --- Analytics ----------------------------------------------------------------------------

void QAgent::loadAnalyticsQueue()
{
    AnalyticsQueue::Environment environment;
    environment.tracker = &m_services.tracker();
    environment.lookup = &m_services.addressLookup();
    environment.publicAddress = &m_services.publicAddress();
    // Asked afresh at each use, so the queue sees the monitor's present answer and not the one
    // from when the queue was loaded.
    environment.isReachable = [this] { return m_reachability && m_reachability->isReachable(); };
    environment.relayLog = relayLog();
    m_analytics = std::make_unique<AnalyticsQueue>(std::move(environment));
    m_analytics->load();
}

void QAgent::networkStateChanged()
{
    if (m_ending) {
        return;
    }
    m_analytics->networkStateChanged();
    const bool reachable = m_reachability->isReachable();
    // Only a change from unreachable to reachable wakes the waiting uploads: notices of false,
    // true, true give one wake-up, at the second. m_wasReachable starts as false, so a first
    // notice of reachable counts as a change too.
    const bool cameBack = reachable && !m_wasReachable;
    m_wasReachable = reachable;
    if (cameBack) {
        m_uploadCoordinator->networkBecameReachable();
    }
}

void QAgent::sendAnalytics()
{
    m_analytics->sendAnalytics();
}

void QAgent::identifyUser(const QString& user, const QVariantMap& traits)
{
    if (m_ending) {
        return;
    }
    m_analytics->identifyUser(user, traits);
}

void QAgent::trackEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties)
{
    if (m_ending) {
        return;
    }
    m_analytics->trackEvent(event, user, properties);
}

// Gives an empty list before the queue is loaded, so status and logState can ask at any time.
QVariantList QAgent::events() const
{
    return m_analytics ? m_analytics->events() : QVariantList();
}

bool QAgent::hasNetwork() const
{
    return m_analytics && m_analytics->hasNetwork();
}

// Reads a record shared by the whole process, which is why no Agent object is needed; it starts no
// lookup itself.
QString QAgent::ipAddress()
{
    return PublicAddress::process().ipAddress;
}

QString QAgent::country()
{
    return PublicAddress::process().country;
}

// --- The status menu ----------------------------------------------------------------------

void QAgent::setupUI()
{
    // Built in order of need: the status item takes references to the menu and the appearance
    // monitor. The members are declared in the same order, so the item is destroyed first and its
    // references stay valid.
    m_appearance = std::make_unique<AppearanceMonitor>(
        AppearanceMonitor::modeFromSetting(settings().string(QStringLiteral("appearance.mode"))));
    m_statusMenu = std::make_unique<StatusMenu>(
        *this, m_defaults, settings().string(QStringLiteral("app.main_app_command")));
    m_statusItem = std::make_unique<StatusItem>(*this, *m_statusMenu, *m_appearance);
    m_statusItem->setupUI();
}

void QAgent::attachFreshMenu()
{
    if (m_statusItem) {
        m_statusItem->attachCurrentMenu();
    }
}

void QAgent::updateMenuTitles()
{
    if (m_statusMenu) {
        m_statusMenu->updateTitles();
    }
}

void QAgent::updateMenuImages()
{
    if (m_statusItem) {
        m_statusItem->updateMenuImages();
    }
}

// None is turned into an empty optional, so the accept path only has to test whether a command is
// present.
void QAgent::setPostLaunchAppAction(MenuCommand command)
{
    if (command == MenuCommand::None) {
        m_postLaunchAppAction.reset();
    } else {
        m_postLaunchAppAction = command;
    }
}

QString QAgent::storageString() const
{
    return status::storageString(m_storageUsage, m_storageLimit);
}

QString QAgent::storageStringFromUsedBytes(qint64 usedBytes) const
{
    return status::storageStringFromUsedBytes(usedBytes, m_storageLimit);
}

bool QAgent::isUploading() const
{
    return m_uploadCoordinator->isUploading();
}

QString QAgent::uploadTimeLeftString() const
{
    return status::uploadTimeLeftString(m_uploadTimeLeft);
}

QString QAgent::nextMeetingTimeStringFromNow() const
{
    // With no meetings, value(0) yields an invalid QVariant and the start date is invalid as well,
    // so an empty list needs no check here; status::nextMeetingTimeStringFromNow receives the
    // invalid date.
    const QVariant start = m_upcomingMeetings.value(0).toMap().value(QStringLiteral("startDate"));
    return status::nextMeetingTimeStringFromNow(start, m_services.clock().now());
}

// --- Debugging aid --------------------------------------------------------------------------

void QAgent::logState()
{
    QStringList ids;
    for (const QVariant& meeting : m_upcomingMeetings) {
        ids << meeting.toMap().value(QLatin1String(kMeetingIDKey)).toString();
    }
    // An absent agenda point shows as "(null)", which keeps it apart from one that is present,
    // whose title is described as it stands.
    const QString agenda = m_nextAgendaPoint
        ? describeValue(m_nextAgendaPoint->value(QStringLiteral("title")))
        : QStringLiteral("(null)");
    systemLog(operationText(kClassName, "logState",
        QStringLiteral("AGENT: %s linked %@ loggedIn %@ inMeeting %@ hasAgendaTimes %@ usesNotifications %@ "
                       "nextAgendaPoint %@ upcomingMeetings [%@] storage %ld/%ld uploads %lu events %lu "
                       "hasNetwork %@ terminateASAP %@ postLaunchAppAction %@"),
        {yesNo(isLinked()), yesNo(m_loggedIn), yesNo(m_inMeeting), yesNo(m_hasAgendaTimes),
            yesNo(m_usesNotifications), agenda, ids.join(QStringLiteral(", ")), m_storageUsage,
            m_storageLimit, static_cast<quint64>(m_uploadCoordinator->jobCount()),
            static_cast<quint64>(events().size()), yesNo(hasNetwork()), yesNo(m_terminateASAP),
            m_postLaunchAppAction ? selectorName(*m_postLaunchAppAction) : QStringLiteral("(null)")}));
}

} // namespace qv
