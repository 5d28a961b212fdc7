#pragma once

#include <QtGlobal>

#include <optional>

// The arithmetic of a job's progress: the fraction done, the time left, the
// user's stored bytes and the pace of progress file writes. Pure functions,
// in the single precision the main app's records carry.
namespace qv::upload {

// done / total in single precision: 0 of 0 is not a number, n of 0 infinite.
float fractionDone(quint64 done, quint64 total);

// Whole seconds left when `fraction` is done after `elapsedMs` (measured on the
// monotonic clock, so a step of the wall clock moves nothing): the total
// estimated from the fraction, less the time gone. A result that would be
// negative, infinite or not a number (nothing done, nothing to do, more done
// than expected) is 0; one beyond the range is the largest value.
quint64 secondsLeft(float fraction, qint64 elapsedMs);

// usage + bytes for the user's stored bytes, which may hold the "not
// available" value (status::kStorageNotAvailable): that value stays as it
// is, and a sum never reaches it nor goes below zero.
qint64 addedUsage(qint64 usage, qint64 bytes);

// A byte count as a signed one, the largest signed value beyond that.
qint64 clampedToInt64(quint64 value);

// How often the progress file is written at most, besides the first write
// and the write at a fraction of exactly 1.0.
inline constexpr qint64 kProgressWritePaceMs = 750;

// Whether a progress record is written now: the first one, one at least the
// pace after the last write, and the one at 1.0. Times on the monotonic clock
// (Clock::monotonicMs).
bool progressWriteDue(std::optional<qint64> lastWriteMs, qint64 nowMs, float fraction);

} // namespace qv::upload
