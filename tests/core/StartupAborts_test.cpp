#include "core/AgentHarness.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProcessMemory.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <csignal>
#include <gtest/gtest.h>
#include <iostream>

// The real Agent at start-up, with the multipart records earlier runs left:
// against a stand-in for the service that answers thousands of aborts itself,
// and against the RADOS Gateway.
namespace qv::test {
namespace {

const QByteArray kNoSuchUpload = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchUpload</Code>"
                                 "<Message>The specified upload does not exist.</Message></Error>";
const QByteArray kInternalError
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InternalError</Code>"
      "<Message>We encountered an internal error.</Message></Error>";

QString recordFolder(const ScratchHome& home)
{
    return home.file(QStringLiteral("data/com.quorvandel/UploadParts"));
}

// The keys of a record file's uploads: `count` objects under `keyPrefix` ("users/U/meetings/M").
QStringList keysOf(const QString& keyPrefix, int count)
{
    QStringList keys;
    for (int i = 0; i < count; ++i) {
        keys << QStringLiteral("%1/files/F%2/N%2.mov").arg(keyPrefix).arg(i);
    }
    return keys;
}

// A record file as an earlier Agent leaves it: uploads of the keys of
// keysOf(), each with one part stored, under the ids given (made up when
// none), and the job it names (none, as an older Agent wrote it, when empty).
void writeRecordFile(const ScratchHome& home, const QString& name, const QString& jobKey,
    const QString& keyPrefix, int count, const QStringList& ids = {})
{
    const QStringList keys = keysOf(keyPrefix, count);
    constexpr qint64 kPart = 5 << 20;
    QVariantList uploads;
    for (int i = 0; i < count; ++i) {
        uploads << QVariantMap {{QStringLiteral("path"), QStringLiteral("/home/u/recording %1.mov").arg(i)},
            {QStringLiteral("key"), keys[i]},
            {QStringLiteral("uploadId"),
                ids.isEmpty() ? QStringLiteral("2~%1-%2").arg(QString(name).replace(u'+', u'_')).arg(i)
                              : ids[i]},
            {QStringLiteral("fileSize"), 3 * kPart}, {QStringLiteral("modified"), qint64(1700000000000)},
            {QStringLiteral("partSize"), kPart},
            {QStringLiteral("parts"),
                QVariantList {QVariantMap {{QStringLiteral("number"), 1},
                    {QStringLiteral("etag"), QStringLiteral("\"9b2cf535f27731c974343645a3985328\"")},
                    {QStringLiteral("size"), kPart}}}}};
    }
    QVariantMap file {{QStringLiteral("uploads"), uploads}};
    if (!jobKey.isEmpty()) {
        file.insert(QStringLiteral("jobKey"), jobKey);
    }
    writeFile(recordFolder(home) + QLatin1Char('/') + name, *plist::serialize(file, plist::Format::Xml));
}

// The uploads a record file holds.
int uploadsIn(const ScratchHome& home, const QString& name)
{
    const auto file = plist::readFile(recordFolder(home) + QLatin1Char('/') + name);
    return file ? int(file->toMap().value(QStringLiteral("uploads")).toList().size()) : 0;
}

QProcessEnvironment standInEnvironment(const LoopbackHttpServer& service)
{
    return bucketEnvironment(
        service.hostAndPort(), QStringLiteral("bucket"), QStringLiteral("AKID"), QStringLiteral("secret"));
}

bool isAbort(const RecordedRequest& request)
{
    return request.method == "DELETE" && request.path.contains("?uploadId=");
}

// 2,000 record files of 64 uploads each: the Agent serves the link at once
// and answers it throughout, holds a bounded amount of memory, sends at most
// four aborts at a time, and drops the files whose aborts were all done or
// found no such upload. The first 12,800 aborts show it; the rest go on the
// same way (the gateway test below sees a folder settle whole).
TEST(StartupAborts, ThousandsOfRecordFilesAreAbortedAFewAtATimeWhileTheLinkAnswers)
{
    constexpr int kFiles = 2000;
    constexpr int kUploads = 64;
    ScratchHome home;
    for (int f = 0; f < kFiles; ++f) {
        const QString job = QStringLiteral("u1+m%1").arg(f);
        writeRecordFile(home, job, job, QStringLiteral("users/u1/meetings/m%1").arg(f), kUploads);
    }
    LoopbackHttpServer service(true);
    service.setCountOnly(true);
    service.setResponder([](const RecordedRequest& request, int index) {
        RecordedAnswer answer;
        // The first answers come late: how many requests are open then is
        // how many the Agent sends at once.
        answer.delayMs = index < 1000 ? 20 : 0;
        if (!isAbort(request)) {
            answer.status = 400;
        } else if (index % 2 == 0) {
            answer.status = 204;
        } else {
            answer.status = 404;
            answer.body = kNoSuchUpload;
        }
        return answer;
    });
    MemoryCgroup cgroup(qint64(1) << 30);

    QElapsedTimer sinceStart;
    sinceStart.start();
    AgentRun agent(home, standInEnvironment(service));
    if (cgroup.isValid()) {
        cgroup.add(pid_t(agent.pid()));
    }
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.isConnected());
    ASSERT_TRUE(app.sync());
    const qint64 servedMs = sinceStart.elapsed();
    qint64 worstRoundTripMs = 0;
    bool answering = true;
    constexpr int kAborts = 12800;
    const bool sent = waitFor(
        [&] {
            QElapsedTimer roundTrip;
            roundTrip.start();
            answering = app.sync();
            worstRoundTripMs = std::max(worstRoundTripMs, roundTrip.elapsed());
            return !answering || service.count() >= kAborts;
        },
        240000);
    const qint64 sentMs = sinceStart.elapsed();
    const qint64 peak = peakResidentBytes(pid_t(agent.pid()));
    const qsizetype filesLeft = QDir(recordFolder(home)).entryList(QDir::Files | QDir::Hidden).size();
    std::cout << kFiles << " files of " << kUploads << " uploads: link served after " << servedMs << " ms, "
              << service.count() << " aborts answered after " << sentMs << " ms, " << filesLeft
              << " files left, worst round trip " << worstRoundTripMs << " ms, peak RSS " << (peak >> 20)
              << " MiB, at most " << service.mostOpenAtOnce() << " aborts at once"
              << (cgroup.isValid() ? ", in a 1 GiB memory cgroup\n" : ", no memory cgroup here\n");
    ASSERT_TRUE(answering) << "the link stopped answering";
    ASSERT_TRUE(sent) << service.count() << " aborts answered";
    // Files are taken in turn: those whose aborts all ended are gone, beyond
    // the 4,096 uploads the Agent holds at once.
    EXPECT_LE(filesLeft, kFiles - (kAborts - 4096) / kUploads);
    EXPECT_LE(service.mostOpenAtOnce(), 4);
    // A link held up by the work stalls for seconds; a loaded machine and a
    // sanitized build take a fraction of one.
    EXPECT_LT(worstRoundTripMs, 1000);
    EXPECT_LT(peak, (qint64(160) << 20) + kSanitizerMemorySlack);
    if (cgroup.isValid()) {
        EXPECT_EQ(cgroup.oomKills(), 0);
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
}

// The Agent against Ceph's RADOS Gateway, through a proxy that counts what is
// sent and can refuse it.
class RgwStartupAborts : public RgwTest
{
protected:
    void SetUp() override
    {
        RgwTest::SetUp();
        proxy = std::make_unique<S3FaultProxy>(
            quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    }

    QProcessEnvironment environment() const
    {
        return bucketEnvironment(proxy->endpoint(), bucket, rgw->accessKeyId(), rgw->secret());
    }

    int abortsSent() const { return int(proxy->requests("DELETE", "?uploadId=").size()); }

    ScratchHome home;
    std::unique_ptr<S3FaultProxy> proxy;
};

// A service that fails every abort gets a few at each start, not one per
// record: after the first failures the rest wait, and every record stays for
// a later try. Once the service answers again, the wait ends within the run
// and each upload is aborted once more, its record dropped.
TEST_F(RgwStartupAborts, AFailingServiceGetsAFewAbortsAStartAndEveryRecordStaysUntilItAnswers)
{
    constexpr int kFiles = 20;
    constexpr int kUploads = 10;
    for (int f = 0; f < kFiles; ++f) {
        const QString job = QStringLiteral("u1+m%1").arg(f);
        writeRecordFile(home, job, job, QStringLiteral("users/u1/meetings/m%1").arg(f), kUploads);
    }
    proxy->answerInstead("DELETE", "?uploadId=", 1, 1 << 30,
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: "
            + QByteArray::number(kInternalError.size()) + "\r\nConnection: close\r\n\r\n" + kInternalError);
    int sentBefore = 0;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        AgentRun agent(home, environment());
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        ASSERT_TRUE(waitFor([&] { return abortsSent() > sentBefore; })) << agent.output().toStdString();
        waitFor([] { return false; }, 3000);
        EXPECT_LE(abortsSent() - sentBefore, 4) << agent.output().toStdString();
        sentBefore = abortsSent();
        EXPECT_EQ(proxy->requests().size(), sentBefore) << "nothing but aborts";
        for (int f = 0; f < kFiles; ++f) {
            EXPECT_EQ(uploadsIn(home, QStringLiteral("u1+m%1").arg(f)), kUploads) << f;
        }
        if (start == 2) {
            // The gateway answers again: it knows none of these uploads.
            proxy->answerInstead("DELETE", "?uploadId=", 1, 0, {});
            EXPECT_TRUE(
                waitFor([&] { return QDir(recordFolder(home)).isEmpty(QDir::Files | QDir::Hidden); }, 60000))
                << agent.output().toStdString();
            EXPECT_EQ(abortsSent() - sentBefore, kFiles * kUploads);
        }
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
}

// A record file is its job's only when the job it names and the keys of its
// uploads are of the job of its name (a file of an older Agent names no job):
// any other sends nothing, its uploads stay open, and it is set aside once,
// beside the others, under a name that is read no more.
TEST_F(RgwStartupAborts, ARecordOfAnotherJobSendsNothingAndIsSetAside)
{
    const struct
    {
        const char* name;
        const char* jobKey;
        const char* keys;
        bool setAside;
    } files[] = {
        // Named after another user's job, with keys to match the name.
        {"u2+m9", "u1+m1", "users/u2/meetings/m9", true},
        // Keys of another meeting than the one of its name.
        {"u1+m2", "", "users/u1/meetings/m1", true},
        {"u1+m3", "u1+m3", "users/u1/meetings/m3", false},
        {"u1+m4", "", "users/u1/meetings/m4", false},
    };
    for (const auto& file : files) {
        const QStringList ids = rgw->createUploads(bucket, keysOf(QLatin1String(file.keys), 3));
        ASSERT_EQ(ids.size(), 3);
        writeRecordFile(
            home, QLatin1String(file.name), QLatin1String(file.jobKey), QLatin1String(file.keys), 3, ids);
    }
    // Settled once the files to abort are gone and nothing more has come in for a while.
    const auto settle = [&] {
        qsizetype before = -1;
        QElapsedTimer quiet;
        quiet.start();
        return waitFor(
            [&] {
                if (proxy->requests().size() != before) {
                    before = proxy->requests().size();
                    quiet.restart();
                }
                return !QFile::exists(recordFolder(home) + QStringLiteral("/u1+m3"))
                    && !QFile::exists(recordFolder(home) + QStringLiteral("/u1+m4")) && quiet.elapsed() > 500;
            },
            20000);
    };
    {
        AgentRun agent(home, environment());
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        ASSERT_TRUE(settle()) << agent.output().toStdString();
        for (const S3FaultProxy::Request& request : proxy->requests()) {
            EXPECT_EQ(request.method, "DELETE") << request.target.toStdString();
            EXPECT_TRUE(request.target.contains("/users/u1/meetings/m3/")
                || request.target.contains("/users/u1/meetings/m4/"))
                << request.target.toStdString();
        }
        EXPECT_EQ(abortsSent(), 6);
        EXPECT_EQ(rgw->uploads(bucket, QStringLiteral("users/u2/")).size(), 3);
        EXPECT_EQ(rgw->uploads(bucket, QStringLiteral("users/u1/meetings/m1/")).size(), 3);
        EXPECT_EQ(rgw->uploads(bucket).size(), 6);
        const QStringList left = QDir(recordFolder(home)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        ASSERT_EQ(left.size(), 2) << left.join(QLatin1Char(' ')).toStdString();
        for (const auto& file : files) {
            SCOPED_TRACE(file.name);
            const QString name = QLatin1String(file.name);
            EXPECT_EQ(agent.logMessages()
                          .filter(recordFolder(home) + QLatin1Char('/') + name + QLatin1Char(':'))
                          .size(),
                file.setAside ? 1 : 0);
            if (file.setAside) {
                const QRegularExpression aside(QLatin1Char('^') + QRegularExpression::escape(name)
                    + QStringLiteral("\\.bad-\\d{8}T\\d{6}$"));
                EXPECT_EQ(left.filter(aside).size(), 1) << left.join(QLatin1Char(' ')).toStdString();
            }
        }
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitForExit(), 0);
    }
    // Set aside, they are not read again.
    AgentRun again(home, environment());
    ASSERT_TRUE(again.waitUntilServing()) << again.output().toStdString();
    ASSERT_TRUE(settle());
    EXPECT_EQ(again.logMessages().filter(QStringLiteral("set aside")).size(), 0)
        << again.output().toStdString();
    EXPECT_EQ(proxy->requests().size(), 6);
    EXPECT_EQ(QDir(recordFolder(home)).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

} // namespace
} // namespace qv::test
