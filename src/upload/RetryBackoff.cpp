/*
 * Tallies a pass's failures by kind and turns the tally, with the row remembered for the job key,
 * into the wait before its retry.
 */
#include "upload/RetryBackoff.h"

#include "upload/storage/S3Client.h"

#include <algorithm>

namespace qv::upload {

void PassOutcome::noteFailure(const Error& error)
{
    ++m_failures;
    if (storage::isLastingRefusal(error)) {
        ++m_lastingRefusals;
    }
}

std::chrono::milliseconds RetryBackoff::delayAfter(
    const QString& jobKey, const PassOutcome& pass, std::chrono::milliseconds base)
{
    // Zero would stay zero however often it is doubled, hence at least 1 ms.
    base = std::clamp(base, std::chrono::milliseconds(1), kLongestRetryDelay);
    if (!pass.onlyLastingRefusals()) {
        forget(jobKey);
        return base;
    }
    // A pass that stored something begins a new row.
    // (Counted no further than the doubling needs.)
    constexpr int kLongestRow = 64;
    const int inARow = pass.storedAny() ? 1 : std::min(m_refusedInARow.value(jobKey) + 1, kLongestRow);
    m_refusedInARow.insert(jobKey, inARow);
    std::chrono::milliseconds delay = base;
    // With a base of 10 s, the third refused pass in a row doubles twice and waits 40 s.
    for (int doubled = 1; doubled < inARow && delay < kLongestRetryDelay; ++doubled) {
        delay *= 2;
    }
    return std::min(delay, kLongestRetryDelay);
}

} // namespace qv::upload
