#include "core/AgentHarness.h"
#include "support/RgwServer.h"
#include "support/S3Server.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

// The real Agent process asked to end (terminateWhenPossible, through
// agentctl) while its upload job waits for a retry or runs, storing to the
// RADOS Gateway or s3rver; and the retry delays of a store that refuses.
namespace qv::test {
namespace {

constexpr const char* kUser = "u1";
constexpr const char* kMeeting = "m1";

// The Agent's settings for a store on loopback, plain HTTP, path addressing.
QProcessEnvironment storeEnvironment(const QString& endpoint, const QString& bucket, const QString& keyId,
    const QString& secret, std::chrono::milliseconds retryDelay)
{
    QProcessEnvironment environment = bucketEnvironment(endpoint, bucket, keyId, secret);
    environment.insert(
        QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QString::number(retryDelay.count()));
    return environment;
}

void handOver(MainAppPeer& app, const QString& file)
{
    app.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
        {{QStringLiteral("uploadContent"), QVariantList {fileItem(file)}},
            {QStringLiteral("forUserID"), QLatin1String(kUser)},
            {QStringLiteral("meetingID"), QLatin1String(kMeeting)}});
}

using RgwAgentEndTest = RgwTest;

// The store refuses every request for good (a wrong secret key). The job's
// wait for its retry, an hour away, does not hold the Agent: terminate --wait
// returns once it waits, and the next start, with the right key, stores the
// file the bookmark file kept.
TEST_F(RgwAgentEndTest, TerminateWaitReturnsWhileTheOnlyJobWaitsAndTheNextStartStoresTheFile)
{
    ScratchHome home;
    const QByteArray bytes = randomBytes(30000, 17);
    const QString file = writeFile(home.file(QStringLiteral("files/minutes.bin")), bytes);
    const QString bookmarks = home.file(QStringLiteral("data/com.quorvandel/UploadContent/u1+m1"));
    {
        AgentRun agent(home,
            storeEnvironment(rgw->httpEndpoint(), bucket, rgw->accessKeyId(),
                QStringLiteral("not-the-secret"), std::chrono::hours(1)));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.waitForCall(QStringLiteral("readyForAppUploads"))) << agent.output().toStdString();
        handOver(app, file);
        ASSERT_TRUE(agent.waitForLog(QStringLiteral("Upload error: Request failed: forbidden (403)")))
            << agent.output().toStdString();

        Agentctl terminate(home, {QStringLiteral("terminate"), QStringLiteral("--wait")});
        EXPECT_EQ(terminate.exitCode(), 0)
            << terminate.errors().toStdString() << agent.output().toStdString();
        EXPECT_EQ(agent.waitForExit(), 0) << agent.output().toStdString();
        EXPECT_TRUE(QFile::exists(bookmarks));
        EXPECT_EQ(rgw->keys(bucket), QStringList());
    }

    AgentRun again(home,
        storeEnvironment(
            rgw->httpEndpoint(), bucket, rgw->accessKeyId(), rgw->secret(), std::chrono::hours(1)));
    ASSERT_TRUE(again.waitUntilServing()) << again.output().toStdString();
    QStringList stored;
    ASSERT_TRUE(waitFor([&] { return !(stored = rgw->keys(bucket)).isEmpty(); }, 30000))
        << again.output().toStdString();
    ASSERT_EQ(stored.size(), 1) << stored.join(' ').toStdString();
    EXPECT_TRUE(stored[0].endsWith(QStringLiteral(".bin"))) << stored[0].toStdString();
    EXPECT_EQ(rgw->objectDigest(bucket, stored[0]), digestOf(bytes));
    // Done: the Agent ends once the job has completed.
    Agentctl terminate(home, {QStringLiteral("terminate"), QStringLiteral("--wait")});
    EXPECT_EQ(terminate.exitCode(), 0) << terminate.errors().toStdString();
    EXPECT_EQ(again.waitForExit(), 0);
}

// The delay of each retry, as the Agent logs them: doubled for each pass in a
// row that the store refused for good, the base for a failure that may pass.
TEST_F(RgwAgentEndTest, RetriesOfARefusalForGoodDoubleAndThoseOfOtherFailuresKeepTheBase)
{
    using namespace std::chrono_literals;
    constexpr auto kBase = 100ms;
    const struct
    {
        const char* name;
        QString endpoint;
        QString bucket;
        QString secret;
        QList<qint64> delaysMs;
    } cases[] = {
        {"a wrong secret key (403)", rgw->httpEndpoint(), bucket, QStringLiteral("not-the-secret"),
            {100, 200, 400, 800}},
        {"a bucket that is not there (404 NoSuchBucket)", rgw->httpEndpoint(),
            bucket + QStringLiteral("-gone"), rgw->secret(), {100, 200, 400, 800}},
        {"nobody listening", QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()), bucket, rgw->secret(),
            {100, 100, 100, 100}},
    };
    const QRegularExpression retryLine(QStringLiteral("^AGENT: u1\\+m1 retries in (\\d+) ms$"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const QString file = writeFile(home.file(QStringLiteral("files/a.txt")), "abc");
        AgentRun agent(home, storeEnvironment(c.endpoint, c.bucket, rgw->accessKeyId(), c.secret, kBase));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.waitForCall(QStringLiteral("readyForAppUploads"))) << agent.output().toStdString();
        handOver(app, file);
        QList<qint64> delays;
        waitFor(
            [&] {
                delays.clear();
                for (const QString& message : agent.logMessages()) {
                    if (const QRegularExpressionMatch match = retryLine.match(message); match.hasMatch()) {
                        delays << match.captured(1).toLongLong();
                    }
                }
                return delays.size() >= c.delaysMs.size();
            },
            30000);
        EXPECT_EQ(delays.mid(0, c.delaysMs.size()), c.delaysMs) << agent.output().toStdString();
    }
}

using AgentEndTest = AgentWithS3ServerTest;

// A job that runs for minutes (2 MiB at 16 KiB/s) holds the Agent: terminate
// --wait gives up at its --timeout, and ends when a newer connection takes
// its link, with or without --timeout; each time with its own exit status,
// and the Agent still runs.
TEST_F(AgentEndTest, TerminateWaitGivesUpAtItsTimeoutOrWhenANewerConnectionTakesItsLink)
{
    QProcessEnvironment environment = storeEnvironment(server.endpoint(), server.bucket(),
        QLatin1String(S3Server::kAccessKeyId), QLatin1String(S3Server::kSecret), std::chrono::hours(1));
    environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("16k"));
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString file = writeFile(home.file(QStringLiteral("files/Recording.mov")), randomBytes(2 << 20, 5));
    {
        MainAppPeer app(AgentRun::socketPath(home));
        ASSERT_TRUE(app.waitForCall(QStringLiteral("readyForAppUploads"))) << agent.output().toStdString();
        handOver(app, file);
        ASSERT_TRUE(agent.waitForLog(QStringLiteral("fromPath ") + file)) << agent.output().toStdString();
    }

    Agentctl timed(home,
        {QStringLiteral("terminate"), QStringLiteral("--wait"), QStringLiteral("--timeout"),
            QStringLiteral("1")});
    EXPECT_EQ(timed.exitCode(), 3) << timed.errors().toStdString();
    EXPECT_TRUE(timed.errors().contains(QStringLiteral("the Agent has not ended within 1 s")))
        << timed.errors().toStdString();

    const auto asked
        = [&] { return agent.logMessages().filter(QStringLiteral("terminateWhenPossible")).size(); };
    for (const QStringList& options : {QStringList {QStringLiteral("--wait")},
             QStringList {QStringLiteral("--wait"), QStringLiteral("--timeout"), QStringLiteral("120")}}) {
        SCOPED_TRACE(options.join(' ').toStdString());
        const qsizetype before = asked();
        Agentctl waiting(home, QStringList {QStringLiteral("terminate")} + options);
        ASSERT_TRUE(waitFor([&] { return asked() > before; })) << agent.output().toStdString();
        Agentctl newer(home, {QStringLiteral("handshake")});
        EXPECT_EQ(newer.exitCode(), 0) << newer.errors().toStdString();
        EXPECT_EQ(waiting.exitCode(), 4) << waiting.errors().toStdString();
        EXPECT_TRUE(waiting.errors().contains(QStringLiteral("a newer connection")))
            << waiting.errors().toStdString();
    }
    EXPECT_EQ(agent.waitForExit(0), std::nullopt) << "the upload still runs, and so does the Agent";
}

} // namespace
} // namespace qv::test
