#include "net/SendPacer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Time = SendPacer::Time;

constexpr qint64 kMiB = 1024 * 1024;

// Senders that each ask for up to `piece` bytes whenever the pacer lets one
// of them go, the way the HTTP client's network thread lets transfers held
// back by their limit go on: it waits until readyAt(), then the sender held
// back longest asks first. Records when every byte went out.
struct Sending
{
    struct Sent
    {
        Time at;
        qint64 bytes;
    };
    std::vector<Sent> sent;
    std::vector<qint64> perSender;
    Time end {};

    // The bytes sent in [from, to).
    qint64 between(Time from, Time to) const
    {
        qint64 total = 0;
        for (const Sent& s : sent) {
            total += s.at >= from && s.at < to ? s.bytes : 0;
        }
        return total;
    }
};

// Rate changes: from `at` on, `rate`.
struct Change
{
    Time at;
    qint64 rate;
};

Sending send(qint64 total, int senders, qint64 piece, qint64 rate, std::vector<Change> changes = {})
{
    SendPacer pacer(rate, Time::zero());
    Sending run;
    run.perSender.assign(size_t(senders), 0);
    std::vector<qint64> left(size_t(senders), total / senders);
    left.back() += total % senders;
    Time now = Time::zero();
    size_t next = 0;
    while (std::any_of(left.begin(), left.end(), [](qint64 l) { return l > 0; })) {
        while (!changes.empty() && changes.front().at <= now) {
            pacer.setRate(changes.front().rate, changes.front().at);
            changes.erase(changes.begin());
        }
        bool anySent = false;
        for (int i = 0; i < senders; ++i) {
            const size_t sender = (next + size_t(i)) % size_t(senders);
            if (left[sender] == 0) {
                continue;
            }
            const qint64 given = pacer.take(std::min(piece, left[sender]), now);
            if (given > 0) {
                left[sender] -= given;
                run.perSender[sender] += given;
                run.sent.push_back({now, given});
                anySent = true;
                next = sender + 1; // the others have waited longer
                break;
            }
        }
        if (!anySent) {
            Time wake = pacer.readyAt(now);
            if (!changes.empty()) {
                wake = std::min(wake, changes.front().at);
            }
            EXPECT_GT(wake, now) << "a pacer that gives nothing is ready later";
            now = std::max(wake, now + 1ns);
        }
        run.end = now;
    }
    return run;
}

double seconds(Time t)
{
    return double(t.count()) / 1e9;
}

// 64 MiB at 4 MiB/s by one sender and by three at once, in pieces the size
// of curl's upload buffer: the run takes 16 s to within a twentieth of a
// second (what the full bucket may add), and three senders share it evenly.
TEST(SendPacer, HoldsTheRateOverALongUploadForOneSenderAndForSeveral)
{
    for (const int senders : {1, 3}) {
        SCOPED_TRACE(senders);
        const Sending run = send(64 * kMiB, senders, 512 * 1024, 4 * kMiB);
        EXPECT_NEAR(seconds(run.end), 16.0, 0.05);
        // Any second of the run carries the rate, give or take one chunk.
        for (Time from = 0s; from + 1s <= run.end; from += 500ms) {
            EXPECT_NEAR(
                double(run.between(from, from + 1s)), double(4 * kMiB), double(SendPacer::capacity(4 * kMiB)))
                << seconds(from);
        }
        for (const qint64 share : run.perSender) {
            EXPECT_NEAR(double(share), double(64 * kMiB / senders), double(kMiB));
        }
    }
}

// A meeting starts at 2 s (8 MiB/s down to 1 MiB/s) and ends at 6 s: each
// second after a change carries the new rate, give or take what the bucket
// held at the old one; without a limit, everything goes at once.
TEST(SendPacer, ARateChangeTakesHoldAtOnceAlsoInTheMiddleOfAnUpload)
{
    const Sending run = send(64 * kMiB, 3, 512 * 1024, 8 * kMiB, {{2s, 1 * kMiB}, {6s, 8 * kMiB}});
    const double slack = double(SendPacer::capacity(8 * kMiB));
    EXPECT_NEAR(double(run.between(0s, 2s)), double(16 * kMiB), slack);
    for (Time from = 2s; from < 6s; from += 1s) {
        EXPECT_NEAR(double(run.between(from, from + 1s)), double(kMiB), slack) << seconds(from);
    }
    EXPECT_NEAR(double(run.between(6s, 7s)), double(8 * kMiB), slack);
    // 16 + 4 MiB by 6 s, the other 44 MiB at 8 MiB/s.
    EXPECT_NEAR(seconds(run.end), 6.0 + 44.0 / 8.0, 0.1);

    const Sending unlimited = send(64 * kMiB, 3, 512 * 1024, 8 * kMiB, {{1s, 0}});
    EXPECT_NEAR(seconds(unlimited.end), 1.0, 0.01);
}

TEST(SendPacer, TheBucketIsSmallAndHandsOutUsefulPieces)
{
    SendPacer pacer(0, 0s);
    EXPECT_EQ(pacer.take(10 * kMiB, 0s), 10 * kMiB) << "no limit";
    EXPECT_EQ(pacer.readyAt(5s), 5s);

    // From no limit to one, the bucket starts empty.
    pacer.setRate(kMiB, 10s);
    EXPECT_EQ(pacer.take(kMiB, 10s), 0);
    // 4 KiB takes 1/256 s at 1 MiB/s; less than a chunk is not handed out...
    EXPECT_EQ(pacer.readyAt(10s), 10s + 3906250ns);
    EXPECT_EQ(pacer.take(kMiB, 10s + 3ms), 0);
    // ...unless less is wanted.
    EXPECT_EQ(pacer.take(1000, 10s + 3ms), 1000);
    EXPECT_EQ(pacer.take(kMiB, 10s + 8ms), 8 * kMiB / 1000 - 1000);

    // An idle hour fills the bucket to a twentieth of a second's worth only.
    EXPECT_EQ(pacer.take(10 * kMiB, 3610s), kMiB / 20);
    // At the slowest rates it still holds a chunk.
    EXPECT_EQ(SendPacer::capacity(16 * 1024), SendPacer::kChunkBytes);

    // A lower rate cuts what the bucket holds down to its own capacity.
    pacer.setRate(8 * kMiB, 3700s);
    EXPECT_EQ(pacer.take(10 * kMiB, 3701s), 8 * kMiB / 20);
    pacer.setRate(kMiB, 3702s);
    EXPECT_EQ(pacer.take(10 * kMiB, 3702s), kMiB / 20);
    EXPECT_EQ(pacer.take(0, 3800s), 0);
    EXPECT_EQ(pacer.take(-5, 3800s), 0);
}

} // namespace
} // namespace qv
