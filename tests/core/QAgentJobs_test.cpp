#include "core/AgentHarness.h"
#include "core/QAgent.h"
#include "core/Services.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

class StandInJob final : public AgentUploadJob
{
public:
    explicit StandInJob(QString meeting)
        : m_meeting(std::move(meeting))
    { }
    QString meetingID() const override { return m_meeting; }

private:
    QString m_meeting;
};

// An in-process Agent linked to a main app over its real socket, with the
// application's end recorded instead of performed.
struct LinkedAgent
{
    ScratchHome home;
    std::optional<int> endedWith;
    std::unique_ptr<Services> services;
    std::unique_ptr<QAgent> agent;
    std::unique_ptr<MainAppPeer> app;

    LinkedAgent()
    {
        Settings settings;
        settings.set(QStringLiteral("network.reachability"), QStringLiteral("unreachable"));
        services = std::make_unique<Services>(settings);
        QAgent::Options options;
        options.endApplication = [this](int code) { endedWith = code; };
        agent = std::make_unique<QAgent>(*services, std::move(options));
        agent->applicationDidFinishLaunching();
        app = std::make_unique<MainAppPeer>(AgentRun::socketPath(home));
        app->waitForCall(QStringLiteral("agentCanTerminate:"));
    }

    AgentUploadJob* add(const char* meeting)
    {
        auto job = std::make_unique<StandInJob>(QLatin1String(meeting));
        AgentUploadJob* raw = job.get();
        agent->appendUpload(std::move(job));
        return raw;
    }

    // The agentCanTerminate: values the main app heard after the one at connection.
    QList<bool> canTerminateNotices()
    {
        app->sync();
        QList<bool> values;
        for (const ReceivedCall& call : app->calls().mid(2)) {
            if (call.selector == QLatin1String("agentCanTerminate:")) {
                values << call.arguments.value(QStringLiteral("agentCanTerminate")).toBool();
            }
        }
        return values;
    }
};

TEST(QAgentJobs, EndsAfterTheLastJobOnceAskedTo)
{
    LinkedAgent linked;
    AgentUploadJob* first = linked.add("m1");
    AgentUploadJob* second = linked.add("m2");
    linked.agent->terminateWhenPossible();
    EXPECT_TRUE(linked.agent->terminateASAP());
    EXPECT_FALSE(linked.endedWith);

    EXPECT_NE(linked.agent->takeUpload(first), nullptr);
    EXPECT_EQ(linked.canTerminateNotices(), QList<bool> {}) << "a job is still running";
    EXPECT_FALSE(linked.endedWith);

    EXPECT_NE(linked.agent->takeUpload(second), nullptr);
    EXPECT_EQ(linked.endedWith, 0);
    // The notice went out before the end; the peer reads it from the socket.
    EXPECT_TRUE(
        waitFor([&] { return linked.app->selectors().count(QStringLiteral("agentCanTerminate:")) == 2; }));
    EXPECT_EQ(
        linked.app->calls().last().arguments.value(QStringLiteral("agentCanTerminate")), QVariant(true));
}

TEST(QAgentJobs, AJobStartedAfterTheRequestKeepsTheAgentAlive)
{
    LinkedAgent linked;
    AgentUploadJob* first = linked.add("m1");
    linked.agent->terminateWhenPossible();
    AgentUploadJob* later = linked.add("m2");
    linked.agent->takeUpload(first);
    EXPECT_FALSE(linked.endedWith);
    EXPECT_EQ(linked.agent->takeUpload(first), nullptr) << "a job leaves the list once";
    linked.agent->takeUpload(later);
    EXPECT_EQ(linked.endedWith, 0);
}

TEST(QAgentJobs, WithoutARequestTheLastJobOnlyTellsTheMainApp)
{
    LinkedAgent linked;
    AgentUploadJob* job = linked.add("m1");
    EXPECT_FALSE(linked.agent->canTerminate());
    linked.agent->takeUpload(job);
    EXPECT_TRUE(linked.agent->canTerminate());
    EXPECT_EQ(linked.canTerminateNotices(), QList<bool> {true});
    EXPECT_FALSE(linked.endedWith);
}

} // namespace
} // namespace qv::test
