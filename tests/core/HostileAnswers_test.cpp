#include "core/AgentHarness.h"
#include "net/HttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProcessMemory.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <iostream>

// The real Agent against stand-ins for the object store and for Segment that
// answer as an attacker would: entity bombs, answers of a gigabyte, a
// trickle. The Agent's memory stays small, the request fails, and the job
// (or the analytics queue) goes on.
namespace qv::test {
namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The most the Agent's resident memory may grow through any of these answers
// (from about 40 MiB once it serves, more under the sanitizers).
constexpr qint64 kMostGrowth = 48 * kMiB;
// Past this the test ends the Agent itself, where no memory group holds it.
constexpr qint64 kKillAbove = 768 * kMiB;

QProcessEnvironment storeEnvironment(const LoopbackHttpServer& store)
{
    QProcessEnvironment environment = bucketEnvironment(
        store.hostAndPort(), QStringLiteral("quorvandel"), QStringLiteral("AKID"), QStringLiteral("secret"));
    environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("300"));
    return environment;
}

QVariantMap handOverCall(const QStringList& files)
{
    QVariantList items;
    for (const QString& file : files) {
        items << fileItem(file);
    }
    return {{QStringLiteral("uploadContent"), items}, {QStringLiteral("forUserID"), QStringLiteral("u1")},
        {QStringLiteral("meetingID"), QStringLiteral("m1")}};
}

// The Agent in a memory group of 1 GiB where one can be made (the kernel
// kills it beyond), its memory watched while the test waits.
class WatchedAgent
{
public:
    WatchedAgent(const ScratchHome& home, const QProcessEnvironment& environment)
        : m_group(1024 * kMiB)
        , m_run(home, environment)
    {
        if (m_group.isValid()) {
            m_group.add(pid_t(m_run.pid()));
        }
    }

    AgentRun& run() { return m_run; }

    // Up and serving the app link; what it holds then is the baseline.
    bool waitUntilServing()
    {
        const bool serving = m_run.waitUntilServing();
        m_baseline = residentBytes(pid_t(m_run.pid()));
        return serving;
    }

    // Waits for the condition while the Agent runs and stays below kKillAbove.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        return test::waitFor(
                   [&] {
                       if (residentBytes(pid_t(m_run.pid())) > kKillAbove) {
                           m_run.signal(SIGKILL);
                           m_killed = true;
                       }
                       return m_killed || !running() || condition();
                   },
                   timeoutMs)
            && !m_killed && running();
    }
    bool running() { return residentBytes(pid_t(m_run.pid())) > 0; }
    qint64 peak() const { return peakResidentBytes(pid_t(m_run.pid())); }
    // How far the peak rose above the baseline.
    qint64 growth() const { return peak() - m_baseline; }
    bool killed() const { return m_killed || (m_group.isValid() && m_group.oomKills() > 0); }

private:
    MemoryCgroup m_group;
    AgentRun m_run;
    bool m_killed = false;
    qint64 m_baseline = 0;
};

// The reports of failed items the main app got.
QList<QVariantMap> failures(const MainAppPeer& app)
{
    QList<QVariantMap> reports;
    for (const auto& call : app.calls()) {
        if (call.selector == QLatin1String("uploadFailed:")) {
            reports << call.arguments.value(QStringLiteral("uploadFailed")).toMap();
        }
    }
    return reports;
}

RecordedAnswer streamed(QByteArray body, qint64 bytes, int perSecond = 0)
{
    RecordedAnswer answer;
    answer.body = std::move(body);
    answer.streamedBytes = bytes;
    answer.streamedBytesPerSecond = perSecond;
    return answer;
}

} // namespace

// The create of a multipart upload answered with an entity bomb: a document
// of 3 MB that names one entity of 4,000 characters 750,000 times (3 GB
// read), and one under 1 MiB (900 MB read). The item fails, is tried again,
// and the Agent's memory stays put.
TEST(HostileAnswers, AnEntityBombFailsItsItemWhichIsRetried)
{
    const auto bomb = [](int references) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'x')
            + "\">]><InitiateMultipartUploadResult><Bucket>quorvandel</Bucket><UploadId>"
            + QByteArray("&e;").repeated(references) + "</UploadId></InitiateMultipartUploadResult>";
    };
    struct Case
    {
        const char* name;
        QByteArray answer;
        int code;
    };
    const Case cases[] = {
        {"3 MB", bomb(750000), HttpErrorCode::kDataLengthExceedsMaximum},
        {"under 1 MiB", bomb(225000), HttpErrorCode::kCannotParseResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        LoopbackHttpServer store;
        store.setResponder([&](const RecordedRequest& request, int) {
            RecordedAnswer answer;
            if (request.method == "POST" && request.path.endsWith("?uploads")) {
                answer.body = c.answer;
            }
            return answer;
        });
        QProcessEnvironment environment = storeEnvironment(store);
        environment.insert(QStringLiteral("QUORVANDEL_S3_MULTIPART_THRESHOLD"), QStringLiteral("16KiB"));
        WatchedAgent agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.run().output().toStdString();
        const QString file
            = writeFile(home.file(QStringLiteral("files/talk.bin")), randomBytes(64 * 1024, 1));
        MainAppPeer app(AgentRun::socketPath(home));
        QElapsedTimer timer;
        timer.start();
        app.call(QStringLiteral("uploadContent:forUserID:meetingID:"), handOverCall({file}));

        EXPECT_TRUE(agent.waitFor([&] { return !failures(app).isEmpty(); }, 60000));
        const qint64 failedAfter = timer.elapsed();
        // Tried again after the retry delay.
        EXPECT_TRUE(agent.waitFor([&] { return store.requests("POST", "?uploads").size() >= 2; }, 20000));
        const qint64 peak = agent.peak();
        std::cerr << "[ measured ] entity bomb of " << c.name << ": peak resident " << peak / 1024
                  << " KiB (+" << agent.growth() / 1024 << " KiB), item failed after " << failedAfter
                  << " ms\n";
        EXPECT_FALSE(agent.killed());
        EXPECT_TRUE(agent.running());
        EXPECT_LT(agent.growth(), kMostGrowth);
        ASSERT_FALSE(failures(app).isEmpty()) << agent.run().output().toStdString();
        EXPECT_EQ(failures(app).value(0).value(report::errorCode).toLongLong(), c.code);
        EXPECT_EQ(failures(app).value(0).value(QAgentUploadSourcePathKey).toString(), file);
    }
}

// Sixteen items in flight, each PUT answered with a gigabyte, and Segment
// answering a batch with one: every request fails within its bound and the
// Agent's memory stays small; the events stay queued.
TEST(HostileAnswers, AnswersOfAGigabyteFailTheirRequestsWithinTheMemoryBounds)
{
    {
        ScratchHome home;
        LoopbackHttpServer store;
        store.setResponder([](const RecordedRequest& request, int) {
            return request.method == "PUT" ? streamed("<", qint64(1) << 30) : RecordedAnswer {};
        });
        QProcessEnvironment environment = storeEnvironment(store);
        environment.insert(QStringLiteral("QUORVANDEL_S3_ITEMS_IN_FLIGHT"), QStringLiteral("16"));
        WatchedAgent agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.run().output().toStdString();
        QStringList files;
        for (int i = 0; i < 16; ++i) {
            files << writeFile(
                home.file(QStringLiteral("files/%1.bin").arg(i)), randomBytes(4096, quint32(i)));
        }
        MainAppPeer app(AgentRun::socketPath(home));
        QElapsedTimer timer;
        timer.start();
        app.call(QStringLiteral("uploadContent:forUserID:meetingID:"), handOverCall(files));
        EXPECT_TRUE(agent.waitFor([&] { return failures(app).size() >= 16; }, 120000))
            << failures(app).size();
        const qint64 failedAfter = timer.elapsed();
        const qint64 peak = agent.peak();
        std::cerr << "[ measured ] 16 PUTs answered with 1 GiB each: peak resident " << peak / 1024
                  << " KiB (+" << agent.growth() / 1024 << " KiB), all failed after " << failedAfter
                  << " ms\n";
        EXPECT_FALSE(agent.killed());
        EXPECT_LT(agent.growth(), kMostGrowth);
        for (const QVariantMap& failure : failures(app)) {
            EXPECT_EQ(
                failure.value(report::errorCode).toLongLong(), HttpErrorCode::kDataLengthExceedsMaximum);
        }
    }
    {
        ScratchHome home;
        LoopbackHttpServer segment;
        segment.setResponder([](const RecordedRequest& request, int) {
            return request.path == "/v1/batch" ? streamed("{", qint64(1) << 30) : RecordedAnswer {};
        });
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QUORVANDEL_ANALYTICS_BASE_URL"), segment.baseUrl());
        environment.insert(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY"), QStringLiteral("write-key-1"));
        environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("reachable"));
        environment.insert(QStringLiteral("QUORVANDEL_LOOKUP_DIG"), QStringLiteral("/nonexistent/dig"));
        // Nothing listens where the country is asked: the lookup ends at once.
        environment.insert(QStringLiteral("QUORVANDEL_LOOKUP_GEOLOCATION_HOST"),
            QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()));
        WatchedAgent agent(home, environment);
        ASSERT_TRUE(agent.waitUntilServing()) << agent.run().output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        app.call(QStringLiteral("trackEvent:user:properties:"),
            {{QStringLiteral("trackEvent"), QStringLiteral("Clicked")},
                {QStringLiteral("properties"), QVariantMap {}}});
        EXPECT_TRUE(agent.waitFor([&] { return !segment.requests("POST", "/v1/batch").isEmpty(); }, 20000))
            << agent.run().output().toStdString();
        // Time for the answer to go on, were it not cut short.
        agent.waitFor([] { return false; }, 3000);
        const qint64 peak = agent.peak();
        std::cerr << "[ measured ] a Segment batch answered with 1 GiB: peak resident " << peak / 1024
                  << " KiB (+" << agent.growth() / 1024 << " KiB)\n";
        EXPECT_FALSE(agent.killed());
        EXPECT_TRUE(agent.running());
        EXPECT_LT(agent.growth(), kMostGrowth);
        EXPECT_TRUE(agent.run().stateReport().contains(QStringLiteral(" events 1 ")))
            << agent.run().output().toStdString();
    }
}

// A store that answers the first item's PUT at 2 bytes a second: the item
// fails once the low-speed window (2 s here) has passed, and the next item,
// waiting behind it (one item in flight), is stored.
TEST(HostileAnswers, ATrickleFailsItsItemWithinTheWindowAndTheQueueGoesOn)
{
    ScratchHome home;
    LoopbackHttpServer store;
    // The first PUT (the first item's: one item is in flight) trickles.
    bool trickled = false;
    store.setResponder([&](const RecordedRequest& request, int) {
        if (request.method != "PUT" || std::exchange(trickled, true)) {
            return RecordedAnswer {};
        }
        return streamed({}, 1 << 20, 2);
    });
    QProcessEnvironment environment = storeEnvironment(store);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ITEMS_IN_FLIGHT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_LOW_SPEED_SECONDS"), QStringLiteral("2"));
    environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("3600000"));
    WatchedAgent agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.run().output().toStdString();
    const QString first = writeFile(home.file(QStringLiteral("files/first.bin")), randomBytes(4096, 1));
    const QString second = writeFile(home.file(QStringLiteral("files/second.bin")), randomBytes(4096, 2));
    MainAppPeer app(AgentRun::socketPath(home));
    QElapsedTimer timer;
    timer.start();
    app.call(QStringLiteral("uploadContent:forUserID:meetingID:"), handOverCall({first, second}));
    ASSERT_TRUE(agent.waitFor([&] { return !failures(app).isEmpty(); }, 30000))
        << agent.run().output().toStdString();
    const qint64 failedAfter = timer.elapsed();
    ASSERT_TRUE(
        agent.waitFor([&] { return app.selectors().contains(QStringLiteral("uploadSucceeded:")); }, 20000));
    const qint64 nextStoredAfter = timer.elapsed();
    std::cerr << "[ measured ] a 2 B/s trickle: failed after " << failedAfter
              << " ms, the next item stored after " << nextStoredAfter << " ms, peak resident "
              << agent.peak() / 1024 << " KiB\n";
    // The window, and a second for the Agent to weigh the transfer and report.
    EXPECT_LT(failedAfter, 2000 + 3000);
    EXPECT_EQ(failures(app).value(0).value(report::errorCode).toLongLong(), HttpErrorCode::kTimedOut);
    EXPECT_EQ(failures(app).value(0).value(QAgentUploadSourcePathKey).toString(), first);
    EXPECT_EQ(store.requests("PUT", {}).size(), 2);
}

} // namespace qv::test
