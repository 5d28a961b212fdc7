// Track calls queued one by one over the app link by the real Agent while the
// network is down: after each call a handshake, and the time until its answer
// is back (median and max); then, in a second run under strace (fewer calls,
// the same for both), the Agent's write calls to its own files and the bytes
// they wrote; and, once the Agent has ended, whether the events file holds
// every record. The peer in the same run is an earlier build of the Agent
// (QV_BENCH_BEFORE_AGENT), which rewrote the whole file for every record;
// without one, the figures this machine measured for it are the peer. More
// than 10,000 records fill the queue: the journal is then folded in on the
// side every 10,000 records.
//
//   analytics_queueing_bench AGENT [RECORDS] [BEFORE_RECORDS] [COUNTED_RECORDS]
//
// Exits with 1 when an answer took longer than 50 ms, or records are missing.

#include "AppLinkClient.h"
#include "BenchAgent.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace {

// The build before the journal, on this kind of machine: 2,000 records timed,
// 500 counted.
constexpr int kBeforeRecords = 2000;
constexpr double kBeforeMedianMs = 23.0;
constexpr double kBeforeMaxMs = 197.9;
constexpr double kBeforeSeconds = 56.3;
constexpr int kBeforeCounted = 500;
constexpr qint64 kBeforeFileWrites = 500;
constexpr qint64 kBeforeFileBytes = 48717240;

constexpr double kMaxAnswerMs = 50;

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
    qint64 stored = -1;
    bool ok = false;
    // Of the counting run: its records, and the write calls to the Agent's
    // files with the bytes they wrote (-1: not counted).
    int counted = 0;
    qint64 fileWrites = -1;
    qint64 fileBytes = -1;
};

// The write calls strace saw on the files of the folder, and their bytes.
std::pair<qint64, qint64> fileWritesIn(const QString& straceLog, const QString& folder)
{
    QFile file(straceLog);
    if (!file.open(QIODevice::ReadOnly)) {
        return {-1, -1};
    }
    // write(12</home/com.quorvandel.Agent/analytics.journal>, "..."..., 164) = 164
    const QByteArray mark = '<' + QFile::encodeName(folder) + '/';
    qint64 writes = 0;
    qint64 bytes = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype call = std::max(line.indexOf("write("), line.indexOf("pwrite64("));
        if (call < 0 || line.indexOf(mark, call) < 0) {
            continue;
        }
        const qsizetype result = line.lastIndexOf(" = ");
        if (result < 0) {
            continue;
        }
        ++writes;
        bytes += std::max<qint64>(0, line.mid(result + 3).split(' ').value(0).toLongLong());
    }
    return {writes, bytes};
}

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

// strace: the counting run, the Agent started under strace -y (which names
// each call's file) writing its log there.
Result run(const QString& agentBinary, int records, const QString& strace = {})
{
    Result result;
    result.records = records;
    QTemporaryDir home;
    const QString socket = home.filePath(QStringLiteral("agent.socket"));
    const QString straceLog = home.filePath(QStringLiteral("strace.log"));
    QProcess agent;
    const bool started = strace.isEmpty()
        ? qv::bench::startAgent(agent, agentBinary, {}, home, socket)
        : qv::bench::startAgent(agent, strace,
            {QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-qq"), QStringLiteral("-e"),
                QStringLiteral("trace=write,pwrite64,writev,pwritev"), QStringLiteral("-o"), straceLog,
                agentBinary},
            home, socket);
    if (!started) {
        std::fprintf(stderr, "%s did not start\n", qPrintable(agentBinary));
        return result;
    }
    qv::AppLinkClient client;
    Handshakes handler;
    client.setHandler(&handler);
    if (!client.connectToAgent(socket, 10000) || !client.waitForAccepted(10000)) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return result;
    }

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
    std::sort(millis.begin(), millis.end());
    result.medianMs = millis[millis.size() / 2];
    result.maxMs = millis.back();

    client.terminateWhenPossible();
    client.flush();
    agent.waitForFinished(60000);
    const auto stored = qv::plist::readFile(home.filePath(QStringLiteral("com.quorvandel.Agent/analytics")));
    result.stored = stored ? stored->toList().size() : -1;
    // The queue keeps the newest 10,000.
    result.ok = result.stored == std::min(records, 10000);
    if (!strace.isEmpty()) {
        // The writes of the whole run, start-up and the end included.
        const QString folder = home.filePath(QStringLiteral("com.quorvandel.Agent"));
        std::tie(result.fileWrites, result.fileBytes) = fileWritesIn(straceLog, folder);
        result.counted = records;
    }
    return result;
}

// The timed run, then the counting run (when strace is there).
Result measure(const QString& agentBinary, int records, int counted)
{
    Result result = run(agentBinary, records);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (result.ok && !strace.isEmpty() && counted > 0) {
        const Result count = run(agentBinary, counted, strace);
        result.counted = count.counted;
        result.fileWrites = count.fileWrites;
        result.fileBytes = count.fileBytes;
        result.ok = count.ok;
    }
    return result;
}

void print(const char* name, const Result& r)
{
    std::printf("%-24s %8d %9.3f %9.1f %8.2f %8d %11lld %13lld %s\n", name, r.records, r.medianMs, r.maxMs,
        r.seconds, r.counted, static_cast<long long>(r.fileWrites), static_cast<long long>(r.fileBytes),
        r.ok ? "yes" : "NO");
}

double perRecord(qint64 value, int records)
{
    return records > 0 ? static_cast<double>(value) / records : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(
            stderr, "usage: analytics_queueing_bench AGENT [RECORDS] [BEFORE_RECORDS] [COUNTED_RECORDS]\n");
        return 2;
    }
    const QString agent = QString::fromLocal8Bit(argv[1]);
    const int records = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int beforeRecords = argc > 3 ? std::atoi(argv[3]) : kBeforeRecords;
    const int counted = argc > 4 ? std::atoi(argv[4]) : kBeforeCounted;
    const QString beforeAgent = qEnvironmentVariable("QV_BENCH_BEFORE_AGENT");

    std::printf("analytics queueing: track calls one by one over the app link, network down\n");
    std::printf("%-24s %8s %9s %9s %8s %8s %11s %13s %s\n", "", "records", "median ms", "max ms", "time s",
        "counted", "file writes", "file bytes", "right");
    const Result now = measure(agent, records, counted);
    print("the Agent (journal)", now);
    Result before;
    if (!beforeAgent.isEmpty()) {
        before = measure(beforeAgent, beforeRecords, counted);
        print("peer: the build before", before);
    } else {
        before = {kBeforeRecords, kBeforeMedianMs, kBeforeMaxMs, kBeforeSeconds, kBeforeRecords, true,
            kBeforeCounted, kBeforeFileWrites, kBeforeFileBytes};
        print("peer: figures before", before);
    }
    std::printf("ratio Agent / before: median answer %.4f, max answer %.4f (%d against %d records), "
                "time per record %.4f\n",
        now.medianMs / before.medianMs, now.maxMs / before.maxMs, now.records, before.records,
        (now.seconds / now.records) / (before.seconds / before.records));
    if (now.fileWrites >= 0 && before.fileWrites > 0) {
        std::printf("ratio Agent / before, per record (%d against %d records): file writes %.4f, file bytes "
                    "%.6f\n",
            now.counted, before.counted,
            perRecord(now.fileWrites, now.counted) / perRecord(before.fileWrites, before.counted),
            perRecord(now.fileBytes, now.counted) / perRecord(before.fileBytes, before.counted));
    }
    int status = now.ok ? 0 : 1;
    if (now.maxMs > kMaxAnswerMs) {
        std::printf(
            "analytics queueing: an answer took %.1f ms, more than %.0f ms\n", now.maxMs, kMaxAnswerMs);
        status = 1;
    }
    return status;
}
