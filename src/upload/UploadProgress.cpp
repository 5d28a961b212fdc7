/*
 * Stateless arithmetic that keeps edge cases out of the progress records: fractionDone lets a zero
 * total through as infinity or not a number, and secondsLeft turns that into 0.
 */
#include "upload/UploadProgress.h"

#include "helpers/StatusTexts.h"

#include <cmath>
#include <limits>

namespace qv::upload {

float fractionDone(quint64 done, quint64 total)
{
    return static_cast<float>(done) / static_cast<float>(total);
}

quint64 secondsLeft(float fraction, qint64 elapsedMs)
{
    const double elapsed = double(elapsedMs) / 1000.0;
    // At a fraction of 0.25 after 30000 ms the estimate is 30 / 0.25 = 120 seconds, which leaves
    // 90.
    const double estimatedTotal = double(static_cast<float>(elapsed) / fraction);
    const double left = estimatedTotal - elapsed;
    if (!std::isfinite(left) || left <= 0.0) {
        return 0;
    }
    // The largest double below 2^64.
    if (left >= 18446744073709549568.0) {
        return std::numeric_limits<quint64>::max();
    }
    return static_cast<quint64>(left);
}

qint64 addedUsage(qint64 usage, qint64 bytes)
{
    constexpr qint64 notAvailable = status::kStorageNotAvailable;
    if (usage == notAvailable) {
        return usage;
    }
    // Rearranged so that the sum cannot overflow before it is tested. Were notAvailable 1000, a
    // usage of 990 plus 20 bytes would exceed 979 and give 999.
    if (bytes > 0 && usage > notAvailable - 1 - bytes) {
        return notAvailable - 1;
    }
    const qint64 sum = usage + bytes;
    return bytes < 0 && sum < 0 && usage >= 0 ? 0 : sum;
}

qint64 clampedToInt64(quint64 value)
{
    return value > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                               : qint64(value);
}

bool progressWriteDue(std::optional<qint64> lastWriteMs, qint64 nowMs, float fraction)
{
    return !lastWriteMs || nowMs - *lastWriteMs >= kProgressWritePaceMs || fraction == 1.0F;
}

} // namespace qv::upload
