#pragma once

#include "foundation/Result.h"

#include <QHash>
#include <QString>

#include <chrono>

// How long a job whose pass ended with failed items waits before its files
// are handed over again. A pass whose every failure is a refusal that will not
// go away by itself (storage::isLastingRefusal: 403, 400, a missing bucket,
// a request not sent for want of its secret)
// waits the base delay, doubled for each such pass in a row of the same job
// key, at most kLongestRetryDelay; a pass with any other failure (no network,
// a time-out, 5xx, a file that cannot be read) waits the base delay and ends
// the row, and so does a pass that stored something. The retries of one job
// key are new jobs, so the row is kept here, by job key, for the life of the
// process: a new start begins with the base delay again.
namespace qv::upload {

inline constexpr std::chrono::milliseconds kLongestRetryDelay = std::chrono::hours(1);

// What one pass of a job met, noted as its items end.
class PassOutcome
{
public:
    void noteStored() { m_stored = true; }
    void noteFailure(const Error& error);

    bool storedAny() const { return m_stored; }
    bool failedAny() const { return m_failures > 0; }
    // Failed items whose every failure was a lasting refusal, and at least one.
    bool onlyLastingRefusals() const { return m_failures > 0 && m_failures == m_lastingRefusals; }

private:
    bool m_stored = false;
    int m_failures = 0;
    int m_lastingRefusals = 0;
};

class RetryBackoff
{
public:
    // The delay before the retry of a pass of this job key that ended with
    // failures, from the base delay; the pass joins the key's row or ends it.
    std::chrono::milliseconds delayAfter(
        const QString& jobKey, const PassOutcome& pass, std::chrono::milliseconds base);
    // The key's row ends: it completed, or its meeting was cancelled.
    void forget(const QString& jobKey) { m_refusedInARow.remove(jobKey); }
    // Passes in a row of this key that met only lasting refusals.
    int refusedPassesInARow(const QString& jobKey) const { return m_refusedInARow.value(jobKey); }

private:
    QHash<QString, int> m_refusedInARow;
};

} // namespace qv::upload
