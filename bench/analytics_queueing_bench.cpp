// Track calls queued one by one over the app link by the real Agent while the
// network is down: after each call a handshake, and the time until its answer
// is back (median and max); the Agent's write calls and bytes written (from
// /proc/PID/io, less what the main app read from the socket: the files and
// the system log); and, once the Agent has ended, whether the events file holds
// every record. The peer in the same run is an earlier build of the Agent
// (QV_BENCH_BEFORE_AGENT), which rewrote the whole file for every record;
// without one, the figures this machine measured for it are the peer.
//
//   analytics_queueing_bench AGENT [RECORDS] [BEFORE_RECORDS]
//
// Exits with 1 when an answer took longer than 50 ms, or records are missing.

#include "AppLinkClient.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The build before the journal, on this kind of machine, 2,000 records.
constexpr int kBeforeRecords = 2000;
constexpr double kBeforeMedianMs = 0;
constexpr double kBeforeMaxMs = 0;
constexpr double kBeforeWrites = 0;
constexpr double kBeforeBytes = 0;

constexpr double kMaxAnswerMs = 50;

struct Io
{
    qint64 written = 0;
    qint64 writeCalls = 0;
    qint64 read = 0;
};

Io ioOf(const QString& process)
{
    QFile file(QStringLiteral("/proc/%1/io").arg(process));
    Io io;
    if (!file.open(QIODevice::ReadOnly)) {
        return io;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() != 2) {
            continue;
        }
        const qint64 value = parts.at(1).trimmed().toLongLong();
        if (parts.at(0) == "wchar") {
            io.written = value;
        } else if (parts.at(0) == "syscw") {
            io.writeCalls = value;
        } else if (parts.at(0) == "rchar") {
            io.read = value;
        }
    }
    return io;
}

class Handshakes final : public qv::AppLinkHandler
{
public:
    int answered = 0;
    void agentLog(const QString& message, bool, bool) override
    {
        if (message == QLatin1String("AGENT: -[QAgent handshake]")) {
            ++answered;
        }
    }
};

struct Result
{
    int records = 0;
    double medianMs = 0;
    double maxMs = 0;
    double seconds = 0;
    qint64 writeCalls = 0;
    qint64 bytes = 0;
    qint64 stored = -1;
    bool ok = false;
};

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

Result run(const QString& agentBinary, int records)
{
    Result result;
    result.records = records;
    QTemporaryDir home;
    const QString socket = home.filePath(QStringLiteral("agent.socket"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        environment.insert(QLatin1String(name), home.path());
    }
    environment.insert(QStringLiteral("QUORVANDEL_AGENT_CONFIG"), home.filePath(QStringLiteral("none.conf")));
    environment.insert(QStringLiteral("QUORVANDEL_APPLINK_SOCKET"), socket);
    environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("unreachable"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    agent.setStandardErrorFile(home.filePath(QStringLiteral("agent.log")));
    agent.start(agentBinary, {});
    if (!agent.waitForStarted()) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(agentBinary));
        return result;
    }
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(socket) && waited.elapsed() < 10000) {
        QThread::msleep(10);
    }
    qv::AppLinkClient client;
    Handshakes handler;
    client.setHandler(&handler);
    if (!client.connectToAgent(socket, 10000) || !client.waitForAccepted(10000)) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return result;
    }
    const QString pid = QString::number(agent.processId());
    const Io agentBefore = ioOf(pid);
    const Io selfBefore = ioOf(QStringLiteral("self"));

    std::vector<double> millis;
    millis.reserve(static_cast<size_t>(records));
    QElapsedTimer total;
    total.start();
    QElapsedTimer answer;
    for (int i = 0; i < records; ++i) {
        answer.start();
        client.trackEvent(QStringLiteral("Bench Event"), QStringLiteral("user-%1").arg(i),
            {{QStringLiteral("index"), qint64(i)}, {QStringLiteral("plan"), QStringLiteral("pro")}});
        client.handshake();
        client.flush();
        if (!waitUntil([&] { return handler.answered > i; }, 60000)) {
            std::fprintf(stderr, "no answer to call %d\n", i);
            return result;
        }
        millis.push_back(static_cast<double>(answer.nsecsElapsed()) / 1e6);
    }
    result.seconds = static_cast<double>(total.nsecsElapsed()) / 1e9;
    const Io agentAfter = ioOf(pid);
    const Io selfAfter = ioOf(QStringLiteral("self"));
    result.writeCalls = agentAfter.writeCalls - agentBefore.writeCalls;
    // What the Agent wrote less what came to the main app over the socket.
    result.bytes = (agentAfter.written - agentBefore.written) - (selfAfter.read - selfBefore.read);
    std::sort(millis.begin(), millis.end());
    result.medianMs = millis[millis.size() / 2];
    result.maxMs = millis.back();

    client.terminateWhenPossible();
    client.flush();
    agent.waitForFinished(60000);
    const auto stored = qv::plist::readFile(home.filePath(QStringLiteral("com.quorvandel.Agent/analytics")));
    result.stored = stored ? stored->toList().size() : -1;
    result.ok = result.stored == records;
    return result;
}

void print(const char* name, const Result& r)
{
    std::printf("%-26s %8d %9.3f %9.3f %9.2f %11lld %14lld %8lld %s\n", name, r.records, r.medianMs, r.maxMs,
        r.seconds, static_cast<long long>(r.writeCalls), static_cast<long long>(r.bytes),
        static_cast<long long>(r.stored), r.ok ? "yes" : "NO");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: analytics_queueing_bench AGENT [RECORDS] [BEFORE_RECORDS]\n");
        return 2;
    }
    const QString agent = QString::fromLocal8Bit(argv[1]);
    const int records = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int beforeRecords = argc > 3 ? std::atoi(argv[3]) : kBeforeRecords;
    const QString beforeAgent = qEnvironmentVariable("QV_BENCH_BEFORE_AGENT");

    std::printf("analytics queueing: track calls one by one over the app link, network down\n");
    std::printf("%-26s %8s %9s %9s %9s %11s %14s %8s %s\n", "", "records", "median ms", "max ms", "time s",
        "write calls", "bytes written", "stored", "right");
    const Result now = run(agent, records);
    print("the Agent (journal)", now);
    Result before;
    if (!beforeAgent.isEmpty()) {
        before = run(beforeAgent, beforeRecords);
        print("peer: the build before", before);
    } else {
        before = {kBeforeRecords, kBeforeMedianMs, kBeforeMaxMs, 0, qint64(kBeforeWrites),
            qint64(kBeforeBytes), kBeforeRecords, true};
        print("peer: figures before", before);
    }
    const double perRecord = static_cast<double>(now.records) / before.records;
    std::printf("ratio Agent / before: median answer %.4f, max answer %.4f (%d against %d records), "
                "write calls per record %.4f, bytes per record %.6f\n",
        now.medianMs / before.medianMs, now.maxMs / before.maxMs, now.records, before.records,
        static_cast<double>(now.writeCalls) / (static_cast<double>(before.writeCalls) * perRecord),
        static_cast<double>(now.bytes) / (static_cast<double>(before.bytes) * perRecord));
    int status = now.ok ? 0 : 1;
    if (now.maxMs > kMaxAnswerMs) {
        std::printf(
            "analytics queueing: an answer took %.1f ms, more than %.0f ms\n", now.maxMs, kMaxAnswerMs);
        status = 1;
    }
    return status;
}
