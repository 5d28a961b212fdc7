#pragma once

#include <QtGlobal>

#include <chrono>
#include <mutex>

// An upper rate for the bytes the HTTP client sends, shared by every transfer
// that carries the same limit: a token bucket that fills at the rate, holds at
// most a twentieth of a second's worth (so a change of rate shows within that
// time), and hands out bytes no faster than it fills.
namespace qv {

// The pacing itself, as a plain value over explicit times (a monotonic clock
// of the caller's choosing), so that tests step the time themselves.
class SendPacer
{
public:
    using Time = std::chrono::nanoseconds;

    // The least the bucket hands out at a time (unless less is wanted), and
    // the least it holds, so that a slow rate still sends in useful pieces.
    static constexpr qint64 kChunkBytes = 4096;

    // bytesPerSecond 0: no limit.
    explicit SendPacer(qint64 bytesPerSecond = 0, Time now = Time::zero());

    qint64 rate() const { return m_rate; }
    // From `now` on, the new rate. The bytes the old rate allowed until now
    // are kept, up to what the bucket holds at the new rate; no limit before
    // means an empty bucket.
    void setRate(qint64 bytesPerSecond, Time now);

    // How many of `wanted` bytes may be sent at `now`, taken from the bucket:
    // all of them without a limit; otherwise up to what the bucket holds, and 0
    // while it holds less than a chunk (or than `wanted`, when that is less).
    qint64 take(qint64 wanted, Time now);

    // When take() gives a chunk again: `now` or later.
    Time readyAt(Time now);

    // What the bucket holds at most at a rate.
    static qint64 capacity(qint64 bytesPerSecond);

private:
    void fill(Time now);

    qint64 m_rate = 0;
    double m_tokens = 0;
    Time m_filledAt {};
};

// A SendPacer on the steady clock for transfers on any thread, and for a rate
// set from any other.
class SendRateLimit
{
public:
    explicit SendRateLimit(qint64 bytesPerSecond = 0);

    void setRate(qint64 bytesPerSecond);
    qint64 rate() const;
    qint64 take(qint64 wanted);
    // How long until take() gives a chunk again; zero when it does now.
    std::chrono::nanoseconds wait();

private:
    static SendPacer::Time now();

    mutable std::mutex m_mutex;
    SendPacer m_pacer;
};

} // namespace qv
