// The app link against a D-Bus method call on a session bus, both measured in
// the same run: one-way call throughput (agentLog:debug:error: to an echo
// server that relays each call back, as the Agent does, against pipelined
// D-Bus calls) and round-trip latency (one call and its echo against one
// blocking D-Bus call). Run it inside dbus-run-session (bench/applink.sh does).
//
//   applink_bench                 measure and print figures and ratios
//   applink_bench serve SOCKET    the app link echo server (a child)
//   applink_bench dbus-serve      the D-Bus echo service (a child)

#include "AppLinkClient.h"
#include "BenchAgent.h"
#include "applink/AppLinkServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* kService = "com.quorvandel.Bench";
constexpr const char* kPath = "/echo";
constexpr const char* kInterface = "com.quorvandel.Bench.Echo";

// --- the app link echo server -----------------------------------------------

class EchoAgent final : public qv::AgentProtocol, public qv::AppLinkListenerDelegate
{
public:
    bool shouldAcceptNewConnection(qv::AppLinkServer&, qv::AppLinkConnection& connection) override
    {
        connection.setExportedObject(this);
        m_app = connection.remoteObjectProxy();
        QObject::connect(&connection, &qv::AppLinkConnection::invalidated, [this] { m_app.reset(); });
        m_app->readyForAppUploads();
        return true;
    }
    void agentLog(const QString& message, bool debug, bool error) override
    {
        if (m_app) {
            m_app->agentLog(message, debug, error);
        }
    }
    void handshake() override { }
    void setInMeeting(bool) override { }
    void updateUpcomingMeetings(const QVariantList&) override { }
    void setNextAgendaPoint(const std::optional<QVariantMap>&) override { }
    void setHasAgendaTimes(bool, bool) override { }
    void uploadContent(const QVariantList&, const QString&, const QString&) override { }
    void cancelUploadForMeetingID(const QString&) override { }
    void terminateWhenPossible() override { QCoreApplication::quit(); }
    void requestAgentStatus() override { }
    void setIsLoggedIn(bool) override { }
    void setUserStorageUsage(qint64, qint64) override { }
    void identifyUser(const QString&, const QVariantMap&) override { }
    void trackEvent(const QString&, const std::optional<QString>&, const QVariantMap&) override { }

private:
    std::shared_ptr<qv::AppLinkProxy> m_app;
};

int serveAppLink(const QString& socketPath)
{
    EchoAgent agent;
    qv::AppLinkServer server({socketPath, {}});
    server.setDelegate(&agent);
    QString error;
    if (server.listen(&error) != qv::AppLinkServer::ListenResult::Listening) {
        std::fprintf(stderr, "serve: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// --- the D-Bus echo service --------------------------------------------------

class DBusEcho : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvandel.Bench.Echo")

public Q_SLOTS:
    QString Log(const QString& message, bool debug, bool error)
    {
        (void)debug;
        (void)error;
        return message;
    }
    void Quit() { QCoreApplication::quit(); }
};

int serveDBus()
{
    DBusEcho echo;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QLatin1String(kPath), &echo, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QLatin1String(kService))) {
        std::fprintf(stderr, "dbus-serve: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// --- measuring ---------------------------------------------------------------

class CountingHandler final : public qv::AppLinkHandler
{
public:
    int echoes = 0;
    void agentLog(const QString&, bool, bool) override { ++echoes; }
};

void waitUntil(const std::function<bool()>& done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

bool startChild(QProcess& child, const QStringList& arguments)
{
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    return child.waitForStarted() && child.waitForReadyRead(10000) && child.readLine().trimmed() == "ready";
}

struct Figures
{
    double callsPerSecond = 0;
    double medianMicros = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// agentBinary empty: the echo server built from the app link's classes; else
// the real Agent, which relays every agentLog:debug:error: back to the
// connected main app, an echo of its own.
Figures measureAppLink(int calls, int roundTrips, const QString& agentBinary = {})
{
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("bench.socket"));
    QProcess server;
    const bool started = agentBinary.isEmpty() ? startChild(server, {QStringLiteral("serve"), socket})
                                               : qv::bench::startAgent(server, agentBinary, {}, dir, socket);
    if (!started) {
        std::fprintf(stderr, "the app link server did not start\n");
        return {};
    }
    qv::AppLinkClient client;
    CountingHandler handler;
    client.setHandler(&handler);
    if (!client.connectToAgent(socket) || !client.waitForAccepted()) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return {};
    }
    const QString message = QStringLiteral("AGENT: -[QAgent canTerminate] 0");
    Figures figures;

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < calls; ++i) {
        client.agentLog(message, false, false);
        if (i % 256 == 255) {
            QCoreApplication::processEvents(); // let writes and echoes flow, as a real event loop would
        }
    }
    waitUntil([&] { return handler.echoes >= calls; });
    figures.callsPerSecond = calls / (static_cast<double>(timer.nsecsElapsed()) / 1e9);

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(roundTrips));
    for (int i = 0; i < roundTrips; ++i) {
        const int expected = handler.echoes + 1;
        timer.restart();
        client.agentLog(message, false, false);
        client.flush();
        waitUntil([&] { return handler.echoes >= expected; });
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
    }
    figures.medianMicros = median(micros);

    client.terminateWhenPossible();
    client.flush();
    server.waitForFinished(5000);
    return figures;
}

Figures measureDBus(int calls, int roundTrips)
{
    QProcess server;
    if (!startChild(server, {QStringLiteral("dbus-serve")})) {
        std::fprintf(stderr, "the D-Bus echo service did not start (run inside dbus-run-session)\n");
        return {};
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface echo(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface), bus);
    const QString message = QStringLiteral("AGENT: -[QAgent canTerminate] 0");
    Figures figures;

    // Calls stay pipelined with a window of outstanding ones: QtDBus slows
    // down badly with tens of thousands of pending calls at once.
    constexpr int kWindow = 256;
    int replies = 0;
    int sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < calls) {
        while (sent < calls && sent - replies < kWindow) {
            auto* watcher
                = new QDBusPendingCallWatcher(echo.asyncCall(QStringLiteral("Log"), message, false, false));
            QObject::connect(
                watcher, &QDBusPendingCallWatcher::finished, [&replies](QDBusPendingCallWatcher* w) {
                    ++replies;
                    w->deleteLater();
                });
            ++sent;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    waitUntil([&] { return replies >= calls; });
    figures.callsPerSecond = calls / (static_cast<double>(timer.nsecsElapsed()) / 1e9);

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(roundTrips));
    for (int i = 0; i < roundTrips; ++i) {
        timer.restart();
        const QDBusReply<QString> reply = echo.call(QStringLiteral("Log"), message, false, false);
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
        if (!reply.isValid()) {
            std::fprintf(stderr, "D-Bus call failed: %s\n", qPrintable(reply.error().message()));
            return {};
        }
    }
    figures.medianMicros = median(micros);
    echo.call(QDBus::NoBlock, QStringLiteral("Quit"));
    server.waitForFinished(5000);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1String("serve")) {
        return serveAppLink(arguments.value(2));
    }
    if (arguments.value(1) == QLatin1String("dbus-serve")) {
        return serveDBus();
    }
    const int calls = qEnvironmentVariableIntValue("QV_BENCH_CALLS") > 0
        ? qEnvironmentVariableIntValue("QV_BENCH_CALLS")
        : 100000;
    const int roundTrips = qMax(1000, calls / 10);

    const Figures link = measureAppLink(calls, roundTrips);
    const QString agentBinary = qEnvironmentVariable("QV_BENCH_AGENT");
    const Figures agent = agentBinary.isEmpty() ? Figures {} : measureAppLink(calls, roundTrips, agentBinary);
    const Figures dbus = measureDBus(calls, roundTrips);
    if (link.callsPerSecond <= 0 || dbus.callsPerSecond <= 0) {
        return 1;
    }
    std::printf("applink one-way calls (with echo): %10.0f calls/s\n", link.callsPerSecond);
    std::printf("dbus pipelined method calls:       %10.0f calls/s\n", dbus.callsPerSecond);
    std::printf("ratio applink/dbus throughput:     %10.2f (higher is better)\n",
        link.callsPerSecond / dbus.callsPerSecond);
    std::printf("applink round trip, median:        %10.1f us\n", link.medianMicros);
    std::printf("dbus method round trip, median:    %10.1f us\n", dbus.medianMicros);
    std::printf("ratio applink/dbus latency:        %10.2f (lower is better)\n",
        link.medianMicros / dbus.medianMicros);
    if (agent.callsPerSecond > 0) {
        std::printf("real Agent, relayed agentLog calls: %9.0f calls/s (ratio to dbus %.2f)\n",
            agent.callsPerSecond, agent.callsPerSecond / dbus.callsPerSecond);
        std::printf("real Agent round trip, median:     %10.1f us (ratio to dbus %.2f)\n", agent.medianMicros,
            agent.medianMicros / dbus.medianMicros);
    }
    return 0;
}

#include "applink_bench.moc"
