// A pass of the analytics queue over many queued records against a local
// analytics service: wall time, CPU time (of the whole process, the local
// service's thread included), requests and how often the events file is
// written. The peer in the same run sends the same records one request each,
// the way a pass went before batches. A second pass has one record in the
// queue that the service refuses, which costs the split batches that find it.
//
// Then online calls: CALLS track calls made one after the other while the
// network is reachable, an event-loop turn between two calls (as they come
// over the app link), until the service has taken them all: requests, wall
// time and CPU time; beside @segment/analytics-node making the same calls
// against the same kind of local service (node and SEGMENT_NODE_SCRIPT, the
// tests' segment_node.js; its CPU time is the node process's own).
//
//   analytics_bench [RECORDS] [PEER_RECORDS] [CALLS]
//
// Exits with 1 when the pass over the records takes more than the limits
// below, or leaves the wrong records.

#include "analytics/AnalyticsQueue.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/Clock.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "support/HttpRecorder.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sys/resource.h>

using namespace qv;

namespace {

// The pass before batches, on this kind of machine, 10,000 records.
constexpr double kBeforeSeconds = 12.359;
constexpr double kBeforeCpuSeconds = 19.627;
constexpr int kBeforeRequests = 10000;
constexpr int kBeforeWrites = 17;

// What a pass over 10,000 records may take.
constexpr int kMaxRequests = 25;
constexpr double kMaxSeconds = 0.5;
constexpr double kMaxCpuSeconds = 1.0;
constexpr int kMaxWrites = 50;

double cpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result
{
    double seconds = 0;
    double cpu = 0;
    int requests = 0;
    int writes = 0;
    bool ok = false;
};

QVariantMap benchRecord(int i)
{
    return AnalyticsQueue::trackRecord(
        i == 0 ? QStringLiteral("Refused Event") : QStringLiteral("Bench Event"),
        QStringLiteral("user-%1").arg(i),
        {{QStringLiteral("index"), qint64(i)}, {QStringLiteral("plan"), QStringLiteral("pro")}});
}

struct Service
{
    explicit Service(bool refuseOne)
        : recorder(true)
    {
        recorder.setCountOnly(true);
        recorder.setResponder([refuseOne](const test::RecordedRequest& request, int) {
            const bool refused = refuseOne && request.body.contains("Refused Event");
            return test::RecordedAnswer {refused ? 400 : 200, "{}", false};
        });
        trackerEnv.baseUrl = recorder.baseUrl();
        trackerEnv.analyticsDisabled = [] { return false; };
        trackerEnv.publicAddress = &address;
        trackerEnv.http = &http;
        trackerEnv.clock = &Clock::system();
    }

    test::HttpRecorder recorder;
    CurlHttpClient http;
    PublicAddress address {QStringLiteral("203.0.113.7"), QStringLiteral("NL")};
    SegmentTrackerEnvironment trackerEnv;
};

// The Agent's pass over queued records.
Result runPass(int records, bool refuseOne)
{
    Service service(refuseOne);
    QVariantList queued;
    for (int i = 0; i < records; ++i) {
        queued.append(benchRecord(i));
    }
    QDir().mkpath(QFileInfo(locations::analyticsPath()).absolutePath());
    ownfiles::writePropertyList(locations::analyticsPath(), queued);

    QSegmentTracker tracker(Secret(QStringLiteral("bench-key")), service.trackerEnv);
    AnalyticsQueue::Environment env;
    env.tracker = &tracker;
    env.publicAddress = &service.address;
    env.maxRecords = records;
    AnalyticsQueue queue(env);
    queue.load();
    queue.setHasNetwork(true);
    const int writesBefore = queue.fileWrites();

    const int expected = 0;
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuSeconds();
    queue.sendAnalytics();
    QDeadlineTimer deadline(600 * 1000);
    while ((queue.pendingAnswers() > 0 || queue.isRewriteDue()) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    Result result;
    result.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    result.cpu = cpuSeconds() - cpuStart;
    result.requests = service.recorder.count();
    result.writes = queue.fileWrites() - writesBefore;
    const auto file = plist::readFile(locations::analyticsPath());
    result.ok = queue.events().size() == expected && file && file->toList().size() == expected;
    if (!result.ok) {
        std::printf("  (%lld records left where %d were expected)\n",
            static_cast<long long>(queue.events().size()), expected);
    }
    return result;
}

// The peer: the same records, one request each, every answer awaited.
Result runOneRequestEach(int records)
{
    Service service(false);
    QSegmentTracker tracker(Secret(QStringLiteral("bench-key")), service.trackerEnv);
    int answered = 0;
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuSeconds();
    for (int i = 0; i < records; ++i) {
        const QVariantMap record = benchRecord(i);
        tracker.trackEvent(record.value(QStringLiteral("event")).toString(),
            record.value(QStringLiteral("userID")).toString(),
            record.value(QStringLiteral("properties")).toMap(),
            [&answered](const HttpResponse&) { ++answered; });
    }
    QDeadlineTimer deadline(600 * 1000);
    while (answered < records && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    Result result;
    result.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    result.cpu = cpuSeconds() - cpuStart;
    result.requests = service.recorder.count();
    result.ok = answered == records;
    return result;
}

// Online calls through the queue, as the Agent makes them.
Result runOnlineCalls(int calls)
{
    Service service(false);
    QFile::remove(locations::analyticsPath());
    QSegmentTracker tracker(Secret(QStringLiteral("bench-key")), service.trackerEnv);
    AnalyticsQueue::Environment env;
    env.tracker = &tracker;
    env.publicAddress = &service.address;
    env.maxRecords = calls;
    AnalyticsQueue queue(env);
    queue.load();
    queue.setHasNetwork(true);
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuSeconds();
    for (int i = 0; i < calls; ++i) {
        const QVariantMap record = benchRecord(i + 1);
        queue.trackEvent(record.value(QStringLiteral("event")).toString(),
            record.value(QStringLiteral("userID")).toString(),
            record.value(QStringLiteral("properties")).toMap());
        QCoreApplication::processEvents();
    }
    QDeadlineTimer deadline(600 * 1000);
    while ((!queue.events().isEmpty() || queue.pendingAnswers() > 0) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    Result result;
    result.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    result.cpu = cpuSeconds() - cpuStart;
    result.requests = service.recorder.count();
    result.writes = queue.fileWrites();
    result.ok = queue.events().isEmpty();
    return result;
}

double childCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The same calls through analytics-node; none when it cannot run.
std::optional<Result> runAnalyticsNode(int calls)
{
    const QString script = qEnvironmentVariable("SEGMENT_NODE_SCRIPT");
    if (script.isEmpty() || !QFileInfo::exists(script)) {
        return std::nullopt;
    }
    Service service(false);
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuStart = childCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    node.start(QStringLiteral("node"),
        {script, service.recorder.baseUrl(), QStringLiteral("track"), QString::number(calls)});
    if (!node.waitForFinished(600 * 1000) || node.exitCode() != 0) {
        return std::nullopt;
    }
    Result result;
    result.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    result.cpu = childCpuSeconds() - cpuStart;
    result.requests = service.recorder.count();
    result.ok = true;
    return result;
}

void print(const char* name, int records, const Result& r)
{
    std::printf("%-34s %8d %9.3f %9.3f %9d %7d %s\n", name, records, r.seconds, r.cpu, r.requests, r.writes,
        r.ok ? "yes" : "NO");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int peerRecords = argc > 2 ? std::atoi(argv[2]) : records;
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());

    std::printf("analytics: passes over queued records against a local service\n");
    std::printf(
        "%-34s %8s %9s %9s %9s %7s %s\n", "", "records", "time s", "cpu s", "requests", "writes", "right");
    const Result pass = runPass(records, false);
    print("the Agent's pass (batches)", records, pass);
    const Result refused = runPass(records, true);
    print("the same, one record refused", records, refused);
    const Result peer = runOneRequestEach(peerRecords);
    print("peer: one request per record", peerRecords, peer);

    const double scale = static_cast<double>(records) / peerRecords;
    std::printf("ratio pass / peer (per record): time %.4f, cpu %.4f, requests %.4f\n",
        pass.seconds / (peer.seconds * scale), pass.cpu / (peer.cpu * scale),
        pass.requests / (peer.requests * scale));
    const double before = static_cast<double>(records) / 10000;
    std::printf("ratio pass / the pass before batches (12.4 s, 19.6 s cpu, 10,000 requests, 17 writes for "
                "10,000): time %.4f, cpu %.4f, requests %.4f, writes %.2f\n",
        pass.seconds / (kBeforeSeconds * before), pass.cpu / (kBeforeCpuSeconds * before),
        pass.requests / (kBeforeRequests * before), static_cast<double>(pass.writes) / kBeforeWrites);

    const int calls = argc > 3 ? std::atoi(argv[3]) : 10000;
    std::printf("\nanalytics: online calls, one after the other, until the service has them all\n");
    std::printf(
        "%-34s %8s %9s %9s %9s %7s %s\n", "", "calls", "time s", "cpu s", "requests", "writes", "right");
    const Result online = runOnlineCalls(calls);
    print("the Agent's queue (batches)", calls, online);
    const std::optional<Result> node = runAnalyticsNode(calls);
    if (node) {
        print("peer: @segment/analytics-node", calls, *node);
        std::printf("ratio Agent / analytics-node: time %.3f, cpu %.3f, requests %.3f\n",
            online.seconds / node->seconds, online.cpu / node->cpu,
            static_cast<double>(online.requests) / node->requests);
    } else {
        std::printf(
            "peer: @segment/analytics-node did not run (SEGMENT_NODE_SCRIPT, npm install in tests/)\n");
    }

    int status = pass.ok && refused.ok && peer.ok && online.ok ? 0 : 1;
    if (records <= 10000
        && (pass.requests > kMaxRequests || pass.seconds > kMaxSeconds || pass.cpu > kMaxCpuSeconds
            || pass.writes > kMaxWrites)) {
        std::printf("analytics: over the limits (%d requests, %.1f s, %.1f s cpu, %d writes)\n", kMaxRequests,
            kMaxSeconds, kMaxCpuSeconds, kMaxWrites);
        status = 1;
    }
    return status;
}
