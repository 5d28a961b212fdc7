#include "core/AgentProcess.h"

#include "applink/AppLinkServer.h"
#include "core/QAgent.h"
#include "core/Services.h"
#include "foundation/AppLinkSocket.h"
#include "foundation/Localization.h"
#include "foundation/Settings.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/InstanceLock.h"
#include "platform/ListeningSocket.h"
#include "platform/Locations.h"
#include "platform/ProcessSignals.h"
#include "platform/SocketActivation.h"
#include "platform/SocketFile.h"
#include "statusmenu/DisplayCheck.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace qv {
namespace {

// A debugging aid: the post-launch command an Agent starts with, as if it had
// been chosen from the menu before any main app connected ("startNextMeeting:").
constexpr const char* kPostLaunchActionVariable = "QUORVANDEL_DEBUG_POST_LAUNCH_ACTION";

void printError(const QString& text)
{
    const QByteArray line = "quorvandel-agent: " + text.toLocal8Bit() + "\n";
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// The wait before a failed upload is tried again: the setting
// upload.retry_delay_ms, from 1 ms to an hour; the usual 45 s otherwise.
std::chrono::milliseconds uploadRetryDelay(const Settings& settings)
{
    bool ok = false;
    const qint64 delay = settings.string(QStringLiteral("upload.retry_delay_ms")).toLongLong(&ok);
    constexpr qint64 kLongest = 3600 * 1000;
    return ok && delay > 0 && delay <= kLongest ? std::chrono::milliseconds(delay) : upload::kRetryDelay;
}

// A secret that cannot be had is an error of the start-up, said once with
// the setting and its file (never the secret), and what it costs.
void logSecretProblems(const Settings& settings)
{
    const QString s3Secret = QStringLiteral("s3.secret_access_key");
    const bool s3Unsigned = !settings.string(QStringLiteral("s3.access_key_id")).isEmpty()
        && settings.secret(s3Secret).isEmpty();
    const QString uploads
        = QStringLiteral("uploads fail without sending anything until the Agent starts with the secret, "
                         "unless the Secret Service holds it");
    for (const SettingKey& key : Settings::keys()) {
        if (!key.secret) {
            continue;
        }
        const QString name = QLatin1String(key.key);
        const QString problem = settings.secretProblem(name);
        if (problem.isEmpty()) {
            continue;
        }
        const QString cost = name == s3Secret              ? (s3Unsigned ? uploads : QString())
            : name == QLatin1String("analytics.write_key") ? QStringLiteral("analytics are kept and not sent")
                                                           : QString();
        systemLog(LogLevel::Error,
            QStringLiteral("AGENT: error: ") + problem
                + (cost.isEmpty() ? QString() : QStringLiteral("; ") + cost));
    }
    // A key ID with no secret at all is told once the Secret Service has answered (Services).
}

// Every other problem of the settings, once, at its level: a value a key
// does not take names the key, the value and what is allowed. True when one
// of them is fatal.
bool logSettingsProblems(const Settings& settings)
{
    bool fatal = false;
    const QList<SettingProblem> problems = settings.problems();
    for (const SettingProblem& problem : problems) {
        if (problem.error && Settings::isSecretKey(problem.key)) {
            continue; // logSecretProblems says it, after the start-up checks
        }
        systemLog(problem.error ? LogLevel::Error : LogLevel::Warning,
            (problem.error ? QStringLiteral("AGENT: error: ") : QStringLiteral("AGENT: warning: "))
                + problem.text);
        fatal = fatal || problem.fatal;
    }
    return fatal;
}

// Qt's own messages go to the system log at their level. Qt's tray icon on
// X11 connects to a signal that only the xcb platform has; under any other
// platform (offscreen, Wayland) that connection fails with a warning that
// means nothing to the Agent, so it is kept for debug.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogLevel level = LogLevel::Debug;
    switch (type) {
    case QtDebugMsg:
        level = LogLevel::Debug;
        break;
    case QtInfoMsg:
        level = LogLevel::Info;
        break;
    case QtWarningMsg:
        level = message.contains(QLatin1String("systemTrayWindowChanged")) ? LogLevel::Debug
                                                                           : LogLevel::Warning;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = LogLevel::Error;
        break;
    }
    systemLog(level, QStringLiteral("Qt: ") + message);
}

// An Agent the service manager started for its socket waits this long for
// the instance lock: the holder may be an Agent started by hand that found the
// socket served and is leaving, or one ending so that this one serves.
constexpr int kActivatedLockWaitMs = 5000;
// Removing a folder takes many changes; they are looked at together.
constexpr int kRuntimeFolderSettleMs = 150;

// The runtime folder ($XDG_RUNTIME_DIR) goes at logout, with the socket and
// the instance lock in it, while the Agent may live on. The socket's folder
// and the folder that holds it are watched: when the socket file or the lock
// file is gone, they are made again if the socket's folder can be made in a
// runtime folder that is still there and private; else, or when another
// Agent or listener took over meanwhile, the Agent ends in order, and its
// pending uploads stay for the next start. One Agent serves either way.
class RuntimeFolderWatch
{
public:
    RuntimeFolderWatch(QAgent& agent, InstanceLock& lock, const QString& socketPath)
        : m_agent(agent)
        , m_lock(lock)
        , m_folder(QFileInfo(socketPath).absolutePath())
        , m_parent(QFileInfo(m_folder).absolutePath())
    {
        m_settle.setSingleShot(true);
        m_settle.setInterval(kRuntimeFolderSettleMs);
        QObject::connect(&m_settle, &QTimer::timeout, &m_agent, [this] { check(); });
        QObject::connect(
            &m_watcher, &QFileSystemWatcher::directoryChanged, &m_agent, [this] { m_settle.start(); });
        watch();
    }

private:
    void watch()
    {
        const QStringList watched = m_watcher.directories();
        for (const QString& folder : {m_parent, m_folder}) {
            if (!watched.contains(folder) && QFileInfo(folder).isDir()) {
                m_watcher.addPath(folder);
            }
        }
    }

    void check()
    {
        if (m_agent.isEnding()) {
            return;
        }
        AppLinkServer* listener = m_agent.listener();
        const bool lockIntact = m_lock.isIntact();
        const bool socketIntact = !listener || !listener->isListening() || listener->holdsItsFiles();
        if (lockIntact && socketIntact) {
            watch();
            return;
        }
        const QString lost = !lockIntact && !socketIntact ? QStringLiteral("the socket and the instance lock")
            : lockIntact                                  ? QStringLiteral("the socket")
                                                          : QStringLiteral("the instance lock");
        systemLog(QStringLiteral("AGENT: %1 in %2 went away").arg(lost, m_folder));
        QString why;
        // Only the socket's own folder is made again: the runtime folder
        // itself belongs to the session (logind makes it at the next login).
        if (::mkdir(QFile::encodeName(m_folder).constData(), 0700) != 0 && errno != EEXIST) {
            end(QStringLiteral("%1 cannot be made again: %2")
                    .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (!socketfile::folderIsPrivate(m_folder, &why)
            || !locations::ensurePrivateDirectory(m_folder, &why)) {
            end(QStringLiteral("%1 cannot be used: %2").arg(m_folder, why));
            return;
        }
        if (!lockIntact) {
            switch (m_lock.reacquire(&why)) {
            case InstanceLock::Result::Acquired:
                break;
            case InstanceLock::Result::HeldByAnother:
                end(QStringLiteral("another Agent took the instance lock meanwhile"));
                return;
            case InstanceLock::Result::Failed:
                end(QStringLiteral("the instance lock cannot be taken again: %1").arg(why));
                return;
            }
        }
        if (listener && listener->isListening() && !listener->holdsItsFiles()) {
            switch (listener->listenAgain(&why)) {
            case AppLinkServer::ListenResult::Listening:
                break;
            case AppLinkServer::ListenResult::AlreadyServed:
                end(why);
                return;
            case AppLinkServer::ListenResult::Failed:
                end(QStringLiteral("cannot listen again: %1").arg(why));
                return;
            }
        }
        systemLog(QStringLiteral("AGENT: made %1 again in %2; serving on").arg(lost, m_folder));
        watch();
    }

    void end(const QString& reason)
    {
        systemLog(QStringLiteral("AGENT: error: %1; ending, the pending uploads stay for the next start")
                      .arg(reason));
        m_agent.terminate(0);
    }

    QAgent& m_agent;
    InstanceLock& m_lock;
    const QString m_folder;
    const QString m_parent;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
};

// Takes the instance lock; one started for the service manager's socket waits
// a little for it (see kActivatedLockWaitMs).
InstanceLock::Result takeInstanceLock(
    InstanceLock& lock, const QString& lockPath, bool activated, QString* error)
{
    QDeadlineTimer deadline(activated ? kActivatedLockWaitMs : 0);
    for (;;) {
        const InstanceLock::Result result = lock.acquire(lockPath, error);
        if (result != InstanceLock::Result::HeldByAnother || deadline.hasExpired()) {
            return result;
        }
        QThread::msleep(50);
    }
}

} // namespace

int runAgentProcess(int& argc, char** argv)
{
    // Each peer of the app link holds a descriptor; the default soft limit
    // (1,024) is far below what the system lets a process have.
    raiseDescriptorLimit();

    // The one place the settings are read; everything else is handed its services.
    Settings settings = Settings::load();
    setSystemLogLevel(
        logLevelFromName(settings.string(QStringLiteral("log.level"))).value_or(LogLevel::Info));
    qInstallMessageHandler(qtMessage);
    const QString socketPath = applinksocket::path(settings);
    InstanceLock lock;
    QString error;
    const bool activated = activation::startedForSocket();
    // The lock first: a second Agent leaves the first alone, display or not.
    switch (takeInstanceLock(lock, InstanceLock::lockPathFor(socketPath), activated, &error)) {
    case InstanceLock::Result::Acquired:
        break;
    case InstanceLock::Result::HeldByAnother:
        // Exit status 0: the user's Agent runs, so neither the service
        // manager (Restart=) nor a session starts this one again.
        printError(activated
                ? QStringLiteral("started for the socket %1, but another Agent has kept the lock for %2 s; "
                                 "leaving the socket to the service manager")
                      .arg(socketPath)
                      .arg(kActivatedLockWaitMs / 1000)
                : QStringLiteral("another Agent is already running for %1; leaving it alone")
                      .arg(socketPath));
        return kExitAnotherAgent;
    case InstanceLock::Result::Failed:
        printError(QStringLiteral("cannot take the instance lock: %1").arg(error));
        return 1;
    }
    // Started by hand (an autostart entry) while the service manager listens
    // on the socket: the connection just made starts its service, whose Agent
    // takes the lock once this one lets it go. A live socket is never removed.
    if (!activated && socketfile::kindAt(socketPath) == socketfile::Kind::Socket
        && socketfile::isServed(socketPath)) {
        printError(
            QStringLiteral("%1 is served already (by the service manager or another Agent); leaving it "
                           "alone")
                .arg(socketPath));
        return kExitAnotherAgent;
    }

    // A security setting the Agent cannot follow (s3.secure = ture) ends it
    // before it could send anything; the reason is left for the main app's side.
    if (logSettingsProblems(settings)) {
        const QString reason = QStringLiteral("the settings have errors (quorvandel-agent --check-config "
                                              "lists them); the Agent does not start");
        printError(reason);
        systemLog(LogLevel::Error,
            QStringLiteral("AGENT: %1; ending with exit status %2").arg(reason).arg(kExitBadSettings));
        applinksocket::writeStartFailure(socketPath, reason);
        return kExitBadSettings;
    }

    // Without a display Qt would abort the process: the Agent ends in order
    // and leaves the reason beside its socket for the main app's side.
    const QString noDisplay = displayUnavailable();
    if (!noDisplay.isEmpty()) {
        const QString reason
            = QStringLiteral("no display: %1; the Agent needs a graphical session").arg(noDisplay);
        printError(reason);
        systemLog(QStringLiteral("AGENT: %1; ending with exit status %2").arg(reason).arg(kExitNoDisplay));
        applinksocket::writeStartFailure(socketPath, reason);
        return kExitNoDisplay;
    }
    applinksocket::clearStartFailure(socketPath);

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The menus speak the user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
    installTranslations();
    Services services(std::move(settings));
    logSecretProblems(services.settings());
    services.lookUpSecrets();

    QAgent::Options options;
    options.uploadRetryDelay = uploadRetryDelay(services.settings());
    const QString postLaunch = qEnvironmentVariable(kPostLaunchActionVariable);
    if (!postLaunch.isEmpty()) {
        options.postLaunchAppAction = launchCommandFromSelector(postLaunch);
        if (!options.postLaunchAppAction) {
            printError(QStringLiteral("%1: no such command: %2")
                           .arg(QLatin1String(kPostLaunchActionVariable), postLaunch));
        }
    }

    // The signals outlive the Agent: its end goes on after the event loop
    // (connections hand over their last bytes, jobs cancel their requests),
    // and a second SIGTERM meanwhile must not end the process by the signal.
    ProcessSignals signals;
    if (!signals.install(&error)) {
        systemLog(QStringLiteral("AGENT: signals: ") + error);
    }
    QAgent agent(services, std::move(options));
    QObject::connect(
        &signals, &ProcessSignals::terminationRequested, &agent, [&agent, &signals](int signalNumber) {
            const QString name = ProcessSignals::signalName(signalNumber);
            signals.absorbDuringEnd();
            if (agent.isEnding()) {
                systemLog(formatText(QStringLiteral("AGENT: received %@ while ending; ignored"), {name}));
                return;
            }
            systemLog(formatText(QStringLiteral("AGENT: received %@; ending"), {name}));
            agent.terminate(0);
        });
    QObject::connect(&signals, &ProcessSignals::stateReportRequested, &agent, [&agent] { agent.logState(); });

    RuntimeFolderWatch runtimeFolder(agent, lock, socketPath);

    // Start-up runs once the event loop runs, as the platform's "did finish launching".
    QTimer::singleShot(0, &agent, [&agent] { agent.applicationDidFinishLaunching(); });
    const int exitCode = QCoreApplication::exec();
    signals.absorbDuringEnd();
    return exitCode;
}

int checkAgentSettings()
{
    const Settings settings = Settings::load();
    const QStringList lines = settings.report();
    for (const QString& line : lines) {
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    const QList<SettingProblem> problems = settings.problems();
    const bool errors
        = std::any_of(problems.cbegin(), problems.cend(), [](const SettingProblem& p) { return p.error; });
    return errors ? kExitBadSettings : 0;
}

} // namespace qv
