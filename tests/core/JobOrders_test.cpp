#include "core/AgentHarness.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QDirIterator>

#include <gtest/gtest.h>

// Two upload jobs of one meeting in the real Agent process, over the app link,
// storing to s3rver through a loopback proxy that makes chosen PUTs fail: in
// every order of completion, failure, retry and cancellation the main app
// hears no report after uploadCancelled:, nothing reported stored leaves the
// bucket, and terminateWhenPossible ends the Agent once no job runs (a job
// waiting for its retry does not hold it).
namespace qv::test {
namespace {

constexpr int kRetryMs = 1500;
// The proxy refuses the first PUT of a file named *.fail.
constexpr const char* kFailing = ".fail";

constexpr int kMiB = 1 << 20;

enum class Then {
    Nothing, // both jobs come to their end by themselves (or to their wait for a retry)
    EndOnceStored, // terminateWhenPossible once every file that should be is reported stored
    CancelAfterSecondSucceeded, // cancel once the second job's file is reported stored
};
struct Case
{
    const char* name;
    const char* order;
    // File sizes of the first and of the second job; a name ending in
    // ".fail" has its first PUT refused.
    QList<QPair<const char*, int>> first;
    QList<QPair<const char*, int>> second;
    Then then;
    // Files whose success report must arrive (and whose objects stay).
    QStringList stored;
};
const Case kCases[] = {
    {"FirstThenSecond", "first completes, then second", {{"a.pdf", 2000}}, {{"b.pdf", 3000}}, Then::Nothing,
        {"a.pdf", "b.pdf"}},
    {"SecondWhileFirstRunsThenFirst", "second completes while the first runs, then the first",
        {{"big.bin", 20 * kMiB}}, {{"b.pdf", 3000}}, Then::Nothing, {"big.bin", "b.pdf"}},
    {"SecondWhileFirstRunsThenCancel", "second completes while the first runs, then cancel",
        {{"big1.bin", 40 * kMiB}, {"big2.bin", 40 * kMiB}, {"big3.bin", 40 * kMiB}}, {{"b.pdf", 3000}},
        Then::CancelAfterSecondSucceeded, {"b.pdf"}},
    {"FirstFailsSecondCompletesTheAgentEndsWhileTheFirstWaits",
        "first fails, second completes, the Agent ends while the first waits for its retry",
        {{"a.fail", 2000}}, {{"b.pdf", 3000}}, Then::Nothing, {"b.pdf"}},
    {"FirstFailsSecondCompletesCancelBeforeRetry", "first fails, second completes, cancel before the retry",
        {{"a.fail", 2000}}, {{"b.pdf", 3000}}, Then::CancelAfterSecondSucceeded, {"b.pdf"}},
    {"FirstFailsAndItsRetrySendsItWhileTheSecondRuns",
        "first fails, its retry sends it (and only it) while the second runs",
        {{"a.fail", 2000}}, {{"big.bin", 60 * kMiB}}, Then::EndOnceStored, {"a.fail", "big.bin"}},
    {"SecondFailsFirstCompletesRetrySendsIt", "second fails, first completes, the second's retry sends it",
        {{"a.pdf", 2000}}, {{"b.fail", 3000}}, Then::EndOnceStored, {"a.pdf", "b.fail"}},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.order;
}

class JobOrdersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.start(&error)) << error.toStdString();
        proxy = std::make_unique<S3FaultProxy>(server.port());
        proxy->answerInstead("PUT", kFailing, 1, 1,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), proxy->endpoint());
        environment.insert(QStringLiteral("QUORVANDEL_S3_SECURE"), QStringLiteral("false"));
        environment.insert(QStringLiteral("QUORVANDEL_S3_ADDRESSING"), QStringLiteral("path"));
        environment.insert(QStringLiteral("QUORVANDEL_S3_BUCKET"), server.bucket());
        environment.insert(
            QStringLiteral("QUORVANDEL_S3_ACCESS_KEY_ID"), QLatin1String(S3Server::kAccessKeyId));
        environment.insert(
            QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), QLatin1String(S3Server::kSecret));
        environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QString::number(kRetryMs));
        return environment;
    }

    ScratchHome home;
    S3Server server;
    std::unique_ptr<S3FaultProxy> proxy;
};

// The source paths of the reports with this selector, in the order they came.
QStringList reportedPaths(const MainAppPeer& app, const char* selector, qsizetype from = 0)
{
    QStringList paths;
    const QString argument = QLatin1String(selector).chopped(1);
    for (const ReceivedCall& call : app.calls().mid(from)) {
        if (call.selector == QLatin1String(selector)) {
            paths << call.arguments.value(argument).toMap().value(QAgentUploadSourcePathKey).toString();
        }
    }
    return paths;
}

class JobOrders : public JobOrdersTest, public ::testing::WithParamInterface<Case>
{ };

TEST_P(JobOrders, TheListEmptiesAndNothingReportedStoredLeaves)
{
    const Case& c = GetParam();
    const int round = 1;
    SCOPED_TRACE(c.order);
    QHash<QString, QByteArray> contents;
    auto items = [&](const QList<QPair<const char*, int>>& files) {
        QVariantList list;
        for (const auto& [name, size] : files) {
            const QString path = home.file(QStringLiteral("r%1/").arg(round) + QLatin1String(name));
            contents.insert(QLatin1String(name), randomBytes(size, quint32(round * 100 + size)));
            list << fileItem(writeFile(path, contents.value(QLatin1String(name))));
        }
        return list;
    };
    const QVariantList first = items(c.first);
    const QVariantList second = items(c.second);
    const QString secondFile
        = home.file(QStringLiteral("r%1/").arg(round) + QLatin1String(c.second[0].first));

    AgentRun agent(home, environment());
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    MainAppPeer app(AgentRun::socketPath(home));
    ASSERT_TRUE(app.waitForCall(QStringLiteral("agentCanTerminate:"))) << agent.output().toStdString();
    const auto handOver = [&](const QVariantList& content) {
        app.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
            {{QStringLiteral("uploadContent"), content}, {QStringLiteral("forUserID"), QStringLiteral("u1")},
                {QStringLiteral("meetingID"), QStringLiteral("m1")}});
    };
    handOver(first);
    handOver(second);

    qsizetype cancelledAt = -1;
    if (c.then == Then::Nothing) {
        app.call(QStringLiteral("terminateWhenPossible"));
    } else if (c.then == Then::EndOnceStored) {
        ASSERT_TRUE(
            waitFor([&] { return reportedPaths(app, "uploadSucceeded:").size() == c.stored.size(); }, 60000))
            << agent.output().toStdString();
        app.call(QStringLiteral("terminateWhenPossible"));
    } else {
        ASSERT_TRUE(
            waitFor([&] { return reportedPaths(app, "uploadSucceeded:").contains(secondFile); }, 60000))
            << agent.output().toStdString();
        cancelledAt = app.calls().size();
        app.call(QStringLiteral("cancelUploadForMeetingID:"),
            {{QStringLiteral("cancelUploadForMeetingID"), QStringLiteral("m1")}});
        // Time for whatever the cancellation sets off (deletions, reports of
        // requests still in flight) before the Agent is asked to end.
        waitFor([] { return false; }, 2000);
        app.call(QStringLiteral("terminateWhenPossible"));
    }
    EXPECT_EQ(agent.waitForExit(60000), 0) << "no job ran any more and the waiting end came\n"
                                           << agent.output().toStdString();
    // The last word on ending is "may end".
    const auto lastCanTerminate = [&]() -> std::optional<bool> {
        for (qsizetype i = app.calls().size() - 1; i >= 0; --i) {
            if (app.calls()[i].selector == QLatin1String("agentCanTerminate:")) {
                return app.calls()[i].arguments.value(QStringLiteral("agentCanTerminate")).toBool();
            }
        }
        return std::nullopt;
    };
    waitFor([&] { return lastCanTerminate() == true; });
    EXPECT_EQ(lastCanTerminate(), true);

    if (cancelledAt >= 0) {
        EXPECT_TRUE(reportedPaths(app, "uploadSucceeded:", cancelledAt).isEmpty())
            << "a success reported after uploadCancelled:";
        EXPECT_TRUE(reportedPaths(app, "uploadFailed:", cancelledAt).isEmpty())
            << "a failure reported after uploadCancelled:";
    }
    const QStringList succeeded = reportedPaths(app, "uploadSucceeded:");
    const QList<QByteArray> objects = server.storedObjects();
    for (const QString& name : c.stored) {
        const QString path = home.file(QStringLiteral("r%1/").arg(round) + name);
        EXPECT_EQ(succeeded.count(path), 1) << name.toStdString();
        EXPECT_EQ(objects.count(contents.value(name)), 1) << name.toStdString() << " left the bucket or is there twice";
    }
}

INSTANTIATE_TEST_SUITE_P(TwoJobsOfOneMeeting, JobOrders, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
} // namespace qv::test
