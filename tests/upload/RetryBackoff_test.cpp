#include "net/HttpClient.h"
#include "upload/RetryBackoff.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::upload;
using namespace std::chrono_literals;

namespace {

// A pass of one job key: what it met, and the delay of its retry.
enum class Pass {
    Refused, // every failed item refused for good (403)
    RefusedAndOffline, // a refusal, and an item that met no network
    Offline, // no network
    StoredAndRefused, // an item stored, another refused
    Completed, // nothing failed: no retry
};
struct Step
{
    const char* key;
    Pass pass;
    std::chrono::seconds delay; // none for Completed
};

PassOutcome outcomeOf(Pass pass)
{
    const Error refused {
        HttpErrorCode::kBadServerResponse, QStringLiteral("Request failed: forbidden (403)")};
    Error forbidden = refused;
    forbidden.status = 403;
    const Error offline {HttpErrorCode::kCannotConnectToHost, QStringLiteral("Connection refused")};
    PassOutcome outcome;
    switch (pass) {
    case Pass::Refused:
        outcome.noteFailure(forbidden);
        outcome.noteFailure(forbidden);
        break;
    case Pass::RefusedAndOffline:
        outcome.noteFailure(forbidden);
        outcome.noteFailure(offline);
        break;
    case Pass::Offline:
        outcome.noteFailure(offline);
        break;
    case Pass::StoredAndRefused:
        outcome.noteStored();
        outcome.noteFailure(forbidden);
        break;
    case Pass::Completed:
        outcome.noteStored();
        break;
    }
    return outcome;
}

TEST(RetryBackoff, RefusedPassesInARowDoubleTheDelayUpToAnHourAndAnythingElseStartsAgain)
{
    using P = Pass;
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"refused again and again",
            {{"a", P::Refused, 45s}, {"a", P::Refused, 90s}, {"a", P::Refused, 180s}, {"a", P::Refused, 360s},
                {"a", P::Refused, 720s}, {"a", P::Refused, 1440s}, {"a", P::Refused, 2880s},
                {"a", P::Refused, 3600s}, {"a", P::Refused, 3600s}}},
        {"another failure keeps the base and ends the row",
            {{"a", P::Refused, 45s}, {"a", P::Refused, 90s}, {"a", P::Offline, 45s}, {"a", P::Offline, 45s},
                {"a", P::Refused, 45s}, {"a", P::Refused, 90s}}},
        {"a refusal beside another failure is no refused pass",
            {{"a", P::Refused, 45s}, {"a", P::RefusedAndOffline, 45s}, {"a", P::Refused, 45s}}},
        {"a pass that stored something begins a new row",
            {{"a", P::Refused, 45s}, {"a", P::Refused, 90s}, {"a", P::Refused, 180s},
                {"a", P::StoredAndRefused, 45s}, {"a", P::Refused, 90s}}},
        {"a completed pass ends the row",
            {{"a", P::Refused, 45s}, {"a", P::Refused, 90s}, {"a", P::Completed, 0s},
                {"a", P::Refused, 45s}}},
        {"each job key has a row of its own",
            {{"a", P::Refused, 45s}, {"b", P::Refused, 45s}, {"a", P::Refused, 90s}, {"b", P::Offline, 45s},
                {"a", P::Refused, 180s}, {"b", P::Refused, 45s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetryBackoff backoff;
        int at = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(at++);
            const QString key = QLatin1String(step.key);
            if (step.pass == Pass::Completed) {
                backoff.forget(key); // what a job does when it completes
                continue;
            }
            EXPECT_EQ(backoff.delayAfter(key, outcomeOf(step.pass), 45s), step.delay);
        }
    }
}

TEST(RetryBackoff, AShortBaseDoublesAsTheUsualOneAndNoBaseGoesBeyondAnHour)
{
    RetryBackoff backoff;
    const PassOutcome refused = outcomeOf(Pass::Refused);
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 4; ++i) {
        delays.push_back(backoff.delayAfter(QStringLiteral("u1+m1"), refused, 50ms));
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds> {50ms, 100ms, 200ms, 400ms}));
    EXPECT_EQ(backoff.refusedPassesInARow(QStringLiteral("u1+m1")), 4);
    EXPECT_EQ(backoff.delayAfter(QStringLiteral("u2+m1"), refused, 2h), kLongestRetryDelay);
}

} // namespace
