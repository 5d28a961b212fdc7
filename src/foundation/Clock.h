#pragma once

#include <QDateTime>

namespace qv {

// The time as the Agent sees it. Code that paces, stamps or compares dates
// takes a Clock so that tests can set the time instead of waiting for it.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;

    // The real clock.
    static const Clock& system();
};

} // namespace qv
