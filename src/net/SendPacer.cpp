#include "net/SendPacer.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr double kNanosPerSecond = 1e9;
// The bucket holds this fraction of a second's worth of bytes.
constexpr qint64 kCapacityDivisor = 20;

} // namespace

SendPacer::SendPacer(qint64 bytesPerSecond, Time now)
    : m_rate(std::max<qint64>(0, bytesPerSecond))
    , m_filledAt(now)
{ }

qint64 SendPacer::capacity(qint64 bytesPerSecond)
{
    return std::max(kChunkBytes, bytesPerSecond / kCapacityDivisor);
}

void SendPacer::fill(Time now)
{
    if (now > m_filledAt) {
        const double elapsed = double((now - m_filledAt).count()) / kNanosPerSecond;
        m_tokens = std::min(double(capacity(m_rate)), m_tokens + elapsed * double(m_rate));
        m_filledAt = now;
    }
}

void SendPacer::setRate(qint64 bytesPerSecond, Time now)
{
    bytesPerSecond = std::max<qint64>(0, bytesPerSecond);
    if (m_rate == 0) {
        m_tokens = 0;
        m_filledAt = now;
    } else {
        fill(now);
    }
    m_rate = bytesPerSecond;
    m_tokens = std::min(m_tokens, double(capacity(m_rate)));
}

qint64 SendPacer::take(qint64 wanted, Time now)
{
    if (m_rate == 0 || wanted <= 0) {
        return std::max<qint64>(0, wanted);
    }
    fill(now);
    const qint64 held = qint64(std::floor(m_tokens));
    if (held < std::min(wanted, kChunkBytes)) {
        return 0;
    }
    const qint64 given = std::min(wanted, held);
    m_tokens -= double(given);
    return given;
}

SendPacer::Time SendPacer::readyAt(Time now)
{
    if (m_rate == 0) {
        return now;
    }
    fill(now);
    const double missing = double(kChunkBytes) - m_tokens;
    if (missing <= 0) {
        return now;
    }
    return now + Time(qint64(std::ceil(missing / double(m_rate) * kNanosPerSecond)));
}

SendRateLimit::SendRateLimit(qint64 bytesPerSecond)
    : m_pacer(bytesPerSecond, now())
{ }

SendPacer::Time SendRateLimit::now()
{
    return std::chrono::duration_cast<SendPacer::Time>(std::chrono::steady_clock::now().time_since_epoch());
}

void SendRateLimit::setRate(qint64 bytesPerSecond)
{
    std::lock_guard lock(m_mutex);
    m_pacer.setRate(bytesPerSecond, now());
}

qint64 SendRateLimit::rate() const
{
    std::lock_guard lock(m_mutex);
    return m_pacer.rate();
}

qint64 SendRateLimit::take(qint64 wanted)
{
    std::lock_guard lock(m_mutex);
    return m_pacer.take(wanted, now());
}

std::chrono::nanoseconds SendRateLimit::wait()
{
    std::lock_guard lock(m_mutex);
    const SendPacer::Time at = now();
    return m_pacer.readyAt(at) - at;
}

} // namespace qv
