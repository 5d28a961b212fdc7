#pragma once

#include <QDateTime>

namespace qv {

// The time as the Agent sees it. Code that paces, stamps or compares dates
// takes a Clock so that tests can set the time instead of waiting for it.
//
// Two clocks in one: now() is the wall clock, for dates that are shown or
// sent; it may step either way at any time (an NTP step, a resume, the user).
// monotonicMs() only goes forward and is what every elapsed-time figure is
// measured on: rates, the time left, delays and pacing.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // Milliseconds from an arbitrary origin, never less than an earlier value.
    virtual qint64 monotonicMs() const = 0;

    // The real clock (CLOCK_MONOTONIC for the elapsed time).
    static const Clock& system();
};

} // namespace qv
