/*
 * Checks the arithmetic behind upload progress with tables of inputs and expected results: time
 * left, storage usage after a change, and whether the progress file is due. Time is passed in as a
 * number, so no row depends on a real clock. Many rows sit on the edges where floating-point or
 * integer results stop being meaningful.
 */
#include "helpers/StatusTexts.h"
#include "upload/UploadProgress.h"

#include <gtest/gtest.h>
#include <limits>

using namespace qv;
using namespace qv::upload;

namespace {

TEST(UploadProgress, TimeLeftComesFromTheFractionAndReadsZeroWhereItMeansNothing)
{
    struct Case
    {
        const char* name;
        float fraction;
        qint64 elapsedMs;
        quint64 secondsLeft;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Time left is elapsed * (1 - fraction) / fraction, cut to whole seconds: 10000 * 0.6 / 0.4 is
    // 15000 ms, so 15. NaN, infinite, negative or oversized results must be caught before the
    // conversion, which C++ leaves undefined for them.
    const Case cases[] = {
        {"40% after 10 s", 0.4F, 10000, 15},
        {"whole seconds, cut", 0.5F, 1999, 1},
        {"nothing done yet (infinite)", 0.0F, 10000, 0},
        {"nothing to do (not a number)", nan, 10000, 0},
        {"more done than expected (negative)", 1.5F, 10000, 0},
        {"all done", 1.0F, 10000, 0},
        {"beyond the range", 1e-20F, 10000, std::numeric_limits<quint64>::max()},
        {"a clock gone back", 0.5F, -4000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(secondsLeft(c.fraction, c.elapsedMs), c.secondsLeft) << c.name;
    }
    EXPECT_FLOAT_EQ(fractionDone(400, 1000), 0.4F);
    EXPECT_TRUE(std::isnan(fractionDone(0, 0)));
    EXPECT_TRUE(std::isinf(fractionDone(1, 0)));
}

TEST(UploadProgress, StoredBytesStayBelowTheNotAvailableValueAndAboveZero)
{
    // This value marks usage as unknown and must survive any change. Known sums stop one below it,
    // so na - 10 plus 50 gives na - 1, and 100 - 150 stops at 0.
    constexpr qint64 na = status::kStorageNotAvailable;
    const struct
    {
        qint64 usage, bytes, sum;
    } cases[] = {
        {100, 50, 150},
        {100, -40, 60},
        {100, -150, 0},
        {na, 50, na},
        {na, -50, na},
        {na - 10, 8, na - 2},
        {na - 10, 9, na - 1},
        {na - 10, 50, na - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addedUsage(c.usage, c.bytes), c.sum) << c.usage << " + " << c.bytes;
    }
    // Saturates, where a plain cast would wrap to -1.
    EXPECT_EQ(clampedToInt64(std::numeric_limits<quint64>::max()), std::numeric_limits<qint64>::max());
    EXPECT_EQ(clampedToInt64(5), 5);
}

TEST(UploadProgress, TheProgressFileIsWrittenFirstThenAtItsPaceAndAtTheEnd)
{
    const qint64 now = 1'000'000;
    const struct
    {
        const char* name;
        std::optional<qint64> lastWriteMsAgo;
        float fraction;
        bool due;
    } cases[] = {
        {"first write", std::nullopt, 0.1F, true},
        {"just under the pace", kProgressWritePaceMs - 1, 0.1F, false},
        {"at the pace", kProgressWritePaceMs, 0.1F, true},
        {"done", 1, 1.0F, true},
    };
    for (const auto& c : cases) {
        // An absent last write stays absent instead of becoming a time, which is what makes the
        // first write due.
        const auto last = c.lastWriteMsAgo ? std::optional(now - *c.lastWriteMsAgo) : std::nullopt;
        EXPECT_EQ(progressWriteDue(last, now, c.fraction), c.due) << c.name;
    }
}

} // namespace
