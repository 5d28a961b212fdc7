#include "platform/ReachabilityMonitor.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Set in the copy of this test program that runs inside a network namespace.
constexpr const char* kInNamespaceVariable = "QV_TEST_IN_NETWORK_NAMESPACE";

struct Reports
{
    int notices = 0;
    QList<bool> answers;
};

void record(ReachabilityMonitor& monitor, Reports& reports)
{
    QObject::connect(&monitor, &ReachabilityMonitor::changed, &monitor, [&monitor, &reports] {
        ++reports.notices;
        reports.answers << monitor.isReachable();
    });
}

TEST(ReachabilityMonitor, ReadsTheSetting)
{
    using Mode = ReachabilityMonitor::Mode;
    EXPECT_EQ(ReachabilityMonitor::modeFromSetting(QStringLiteral("auto")), Mode::Automatic);
    EXPECT_EQ(ReachabilityMonitor::modeFromSetting(QStringLiteral(" Reachable ")), Mode::AlwaysReachable);
    EXPECT_EQ(ReachabilityMonitor::modeFromSetting(QStringLiteral("unreachable")), Mode::NeverReachable);
    EXPECT_EQ(ReachabilityMonitor::modeFromSetting(QStringLiteral("sometimes")), std::nullopt);
    EXPECT_EQ(ReachabilityMonitor::modeFromSetting(QString()), std::nullopt);
}

// A fixed answer is not given before start(), and its first report comes from
// the event loop right after start(), once, with its change notice.
TEST(ReachabilityMonitor, FixedAnswerMakesOneFirstReportAfterStart)
{
    for (const auto& [mode, answer] : {std::pair {ReachabilityMonitor::Mode::AlwaysReachable, true},
             std::pair {ReachabilityMonitor::Mode::NeverReachable, false}}) {
        ReachabilityMonitor monitor(mode);
        Reports reports;
        record(monitor, reports);
        EXPECT_FALSE(monitor.isReachable());
        ASSERT_TRUE(monitor.start());
        EXPECT_FALSE(monitor.hasReported()) << "the report belongs to the event loop, not to start()";
        ASSERT_TRUE(test::waitFor([&] { return monitor.hasReported(); }, 2000));
        ASSERT_TRUE(monitor.start()) << "a second start does nothing";
        QCoreApplication::processEvents();
        EXPECT_EQ(reports.notices, 1);
        EXPECT_EQ(reports.answers, QList<bool> {answer});
    }
}

// The real monitor in a network namespace of its own: no default route at
// first, then one, then none again. Runs in a copy of this program started
// under "unshare -n" by the test below.
TEST(ReachabilityMonitorInNamespaceChild, FollowsTheDefaultRoute)
{
    if (qEnvironmentVariableIsEmpty(kInNamespaceVariable)) {
        GTEST_SKIP()
            << "runs inside the network namespace that ReachabilityMonitor.FollowsTheDefaultRoute makes";
    }
    const auto ip = [](const char* arguments) { return test::runIp(QLatin1String(arguments)); };

    ReachabilityMonitor monitor(ReachabilityMonitor::Mode::Automatic);
    Reports reports;
    record(monitor, reports);
    ASSERT_TRUE(ip("link set lo up"));
    QString error;
    ASSERT_TRUE(monitor.start(&error)) << error.toStdString();
    ASSERT_TRUE(test::waitFor([&] { return monitor.hasReported(); }, 5000));
    EXPECT_FALSE(monitor.isReachable());
    EXPECT_EQ(reports.notices, 1);

    // A link with a carrier: a dummy one, or a veth pair with both ends up.
    if (!ip("link add qv0 type dummy")) {
        ASSERT_TRUE(ip("link add qv0 type veth peer name qv1"));
        ASSERT_TRUE(ip("link set qv1 up"));
    }
    ASSERT_TRUE(ip("link set qv0 up"));
    ASSERT_TRUE(ip("addr add 10.77.0.2/24 dev qv0"));
    // A route to the link's own subnet is no default route.
    test::waitFor([] { return false; }, 300);
    EXPECT_FALSE(monitor.isReachable());
    EXPECT_EQ(reports.notices, 1) << "no notice while the answer stays the same";

    ASSERT_TRUE(ip("route add default via 10.77.0.1 dev qv0"));
    ASSERT_TRUE(test::waitFor([&] { return monitor.isReachable(); }, 5000));
    EXPECT_EQ(reports.answers, (QList<bool> {false, true}));

    ASSERT_TRUE(ip("route del default"));
    ASSERT_TRUE(test::waitFor([&] { return !monitor.isReachable(); }, 5000));

    // The kernel drops routes of a link that goes down without announcing each
    // of them; the monitor still sees the default route go.
    ASSERT_TRUE(ip("route add default via 10.77.0.1 dev qv0"));
    ASSERT_TRUE(test::waitFor([&] { return monitor.isReachable(); }, 5000));
    ASSERT_TRUE(ip("link set qv0 down"));
    ASSERT_TRUE(test::waitFor([&] { return !monitor.isReachable(); }, 5000));
    EXPECT_EQ(reports.answers, (QList<bool> {false, true, false, true, false}));
}

TEST(ReachabilityMonitor, FollowsTheDefaultRoute)
{
    QString output;
    const test::ChildRun run = test::runInNetworkNamespace(
        "ReachabilityMonitorInNamespaceChild.FollowsTheDefaultRoute", kInNamespaceVariable, &output);
    if (run == test::ChildRun::Skipped) {
        GTEST_SKIP() << "no network namespace can be made here: " << output.toStdString();
    }
    EXPECT_EQ(run, test::ChildRun::Passed) << output.toStdString();
}

} // namespace
} // namespace qv
