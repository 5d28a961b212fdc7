#include "core/AgentHarness.h"

#include <QSet>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace qv::test {
namespace {

QVariantMap uploadArguments(const QString& file, const QString& meetingID)
{
    return {{QStringLiteral("uploadContent"), QVariantList {fileItem(file)}},
        {QStringLiteral("forUserID"), QStringLiteral("u1")}, {QStringLiteral("meetingID"), meetingID}};
}

// The source path of every upload report any of the peers received.
QSet<QString> reportedFiles(const std::vector<std::unique_ptr<MainAppPeer>>& peers)
{
    QSet<QString> files;
    for (const auto& peer : peers) {
        for (const ReceivedCall& call : peer->calls()) {
            if (call.selector == QLatin1String("uploadSucceeded:")) {
                files << call.arguments.value(QStringLiteral("uploadSucceeded"))
                             .toMap()
                             .value(QAgentUploadSourcePathKey)
                             .toString();
            }
        }
    }
    return files;
}

class ReplacedLinkTest : public AgentWithS3ServerTest
{
protected:
    QProcessEnvironment environment() const
    {
        return bucketEnvironment(server.endpoint(), server.bucket(), QLatin1String(S3Server::kAccessKeyId),
            QLatin1String(S3Server::kSecret));
    }
};

// A main app hands something over and a newer connection follows at once,
// before the Agent has read it: every call is carried out all the same, and
// the uploads' reports reach a link that is up.
TEST_F(ReplacedLinkTest, CallsSentJustBeforeANewerConnectionAreCarriedOut)
{
    constexpr int kRounds = 20;
    AgentRun agent(home, environment());
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    std::vector<std::unique_ptr<MainAppPeer>> peers;
    peers.push_back(std::make_unique<MainAppPeer>(AgentRun::socketPath(home)));
    ASSERT_TRUE(peers.back()->client().waitForAccepted());
    QSet<QString> files;
    QSet<QByteArray> contents;
    for (int round = 0; round < 2 * kRounds; ++round) {
        SCOPED_TRACE(round);
        MainAppPeer& current = *peers.back();
        if (round < kRounds) {
            const QByteArray content = "round " + QByteArray::number(round);
            const QString file
                = writeFile(home.file(QStringLiteral("files/round-%1.txt").arg(round)), content);
            files << file;
            contents << content;
            current.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
                uploadArguments(file, QStringLiteral("m%1").arg(round)));
        } else {
            current.client().trackEvent(
                QStringLiteral("Opened Menu %1").arg(round), QStringLiteral("u1"), {});
        }
        ASSERT_TRUE(current.client().flush());
        peers.push_back(std::make_unique<MainAppPeer>(AgentRun::socketPath(home)));
        ASSERT_TRUE(peers.back()->client().waitForAccepted()) << agent.output().toStdString();
    }

    ASSERT_TRUE(waitFor([&] { return reportedFiles(peers) == files; }, 30000))
        << QStringList(reportedFiles(peers).values()).join(' ').toStdString() << agent.output().toStdString();
    const QList<QByteArray> stored = server.storedObjects();
    EXPECT_EQ(QSet<QByteArray>(stored.begin(), stored.end()), contents);
    EXPECT_TRUE(agent.stateReport().contains(QStringLiteral("events %1").arg(kRounds)))
        << agent.output().toStdString();
    EXPECT_FALSE(agent.output().contains(QLatin1String("refused"))) << agent.output().toStdString();
}

// The meeting of a link ends when a newer one replaces it, as when it closes:
// the state, the menu and the rate of the upload that runs. The newer link
// starts from that state.
TEST_F(ReplacedLinkTest, AReplacementEndsTheMeetingOfTheLinkItReplaces)
{
    QProcessEnvironment extra = environment();
    extra.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("64MiB"));
    extra.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE_IN_MEETING"), QStringLiteral("16k"));
    AgentRun agent(home, extra);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QByteArray content = randomBytes(4 << 20, 3);
    const QString file = writeFile(home.file(QStringLiteral("files/Recording.mov")), content);

    MainAppPeer first(AgentRun::socketPath(home));
    ASSERT_TRUE(first.client().waitForAccepted());
    first.client().setIsLoggedIn(true);
    first.client().setInMeeting(true);
    first.call(
        QStringLiteral("uploadContent:forUserID:meetingID:"), uploadArguments(file, QStringLiteral("m1")));
    ASSERT_TRUE(first.sync());
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("fromPath ") + file)) << agent.output().toStdString();
    EXPECT_TRUE(agent.stateReport().contains(QLatin1String("inMeeting YES")));

    MainAppPeer second(AgentRun::socketPath(home));
    ASSERT_TRUE(second.client().waitForAccepted());
    ASSERT_TRUE(second.sync());
    const QString state = agent.stateReport();
    EXPECT_TRUE(state.contains(QLatin1String("linked YES loggedIn YES inMeeting NO"))) << state.toStdString();
    // The not-in-meeting menu asks the main app for the meetings to show.
    EXPECT_TRUE(second.waitForCall(QStringLiteral("agentUpcomingMeetings:"))) << agent.output().toStdString();
    // At the meeting's rate the file would take minutes.
    EXPECT_TRUE(second.waitForCall(QStringLiteral("uploadSucceeded:"), 60000))
        << agent.output().toStdString();
    EXPECT_EQ(server.storedObjects(), QList<QByteArray> {content});
}

} // namespace
} // namespace qv::test
