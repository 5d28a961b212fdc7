// A pass of the analytics queue over many queued records against a local
// analytics service: wall time, CPU time and how often the events file is
// written, with removals coalesced (the Agent's way) and with a rewrite after
// every change, for a service that takes every record and for one that
// refuses every other one.
//
//   analytics_bench [RECORDS] [both|coalesced]
//
// A rewrite after every change costs time quadratic in the records (about
// 11 s for 1,000 records, some 15 minutes for 10,000), so "coalesced" runs
// the Agent's way alone.

#include "analytics/AnalyticsQueue.h"
#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/Clock.h"
#include "net/CurlHttpClient.h"
#include "platform/Locations.h"
#include "support/HttpRecorder.h"
#include "wire/PropertyList.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <ctime>

using namespace qv;

namespace {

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
    int writes = 0;
    bool ok = false;
};

Result runPass(int records, bool coalesce, bool refuseEveryOther)
{
    test::HttpRecorder service(true);
    service.setCountOnly(true);
    service.setResponder([refuseEveryOther](const test::RecordedRequest&, int index) {
        return test::RecordedAnswer {refuseEveryOther && index % 2 == 1 ? 400 : 200, "{}", false};
    });

    QVariantList queued;
    for (int i = 0; i < records; ++i) {
        queued.append(
            AnalyticsQueue::trackRecord(QStringLiteral("Bench Event"), QStringLiteral("user-%1").arg(i),
                {{QStringLiteral("index"), qint64(i)}, {QStringLiteral("plan"), QStringLiteral("pro")}}));
    }
    QDir().mkpath(QFileInfo(locations::analyticsPath()).absolutePath());
    plist::writeFileAtomically(locations::analyticsPath(), queued);

    PublicAddress address {QStringLiteral("203.0.113.7"), QStringLiteral("NL")};
    SegmentTrackerEnvironment trackerEnv;
    trackerEnv.baseUrl = service.baseUrl();
    trackerEnv.analyticsDisabled = [] { return false; };
    trackerEnv.publicAddress = &address;
    CurlHttpClient http;
    trackerEnv.http = &http;
    trackerEnv.clock = &Clock::system();
    QSegmentTracker tracker(Secret(QStringLiteral("bench-key")), trackerEnv);

    AnalyticsQueue::Environment env;
    env.tracker = &tracker;
    env.publicAddress = &address;
    env.maxRecords = records;
    env.removalSaveIntervalMs = coalesce ? 500 : 0;
    AnalyticsQueue queue(env);
    queue.load();
    queue.setHasNetwork(true);

    const int expected = refuseEveryOther ? records / 2 : 0;
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuSeconds();
    queue.sendAnalytics();
    QDeadlineTimer deadline(600 * 1000);
    while ((queue.pendingAnswers() > 0 || queue.hasUnsavedRemovals()) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    Result result;
    result.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    result.cpu = cpuSeconds() - cpuStart;
    result.writes = queue.fileWrites();
    const auto file = plist::readFile(locations::analyticsPath());
    if (queue.events().size() != expected) {
        std::printf("  (%lld records left where %d were expected; the service saw %d requests)\n",
            static_cast<long long>(queue.events().size()), expected, service.count());
    }
    result.ok = queue.events().size() == expected && file && file->toList().size() == expected;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
    const bool both = argc <= 2 || std::strcmp(argv[2], "both") == 0;
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());

    std::printf("analytics: one pass over %d queued records against a local service\n", records);
    std::printf(
        "%-24s %-16s %9s %9s %8s %s\n", "service", "file writes", "time s", "cpu s", "writes", "file right");
    int status = 0;
    for (const bool refuse : {false, true}) {
        const char* service = refuse ? "every other 400" : "all 200";
        const Result coalesced = runPass(records, true, refuse);
        if (!both) {
            std::printf("%-24s %-16s %9.3f %9.3f %8d %s\n", service, "coalesced", coalesced.seconds,
                coalesced.cpu, coalesced.writes, coalesced.ok ? "yes" : "NO");
            status = coalesced.ok ? status : 1;
            continue;
        }
        const Result perChange = runPass(records, false, refuse);
        for (const auto& [name, r] :
            {std::pair {"per change", perChange}, std::pair {"coalesced", coalesced}}) {
            std::printf("%-24s %-16s %9.3f %9.3f %8d %s\n", service, name, r.seconds, r.cpu, r.writes,
                r.ok ? "yes" : "NO");
            if (!r.ok) {
                status = 1;
            }
        }
        std::printf("%-24s ratio coalesced / per change: time %.3f, cpu %.3f, writes %.4f\n", service,
            coalesced.seconds / perChange.seconds, coalesced.cpu / perChange.cpu,
            static_cast<double>(coalesced.writes) / perChange.writes);
    }
    return status;
}
