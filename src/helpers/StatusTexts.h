#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QVariant>

#include <limits>

// The three texts the status menu computes: the user's storage usage, the time
// left for the running uploads and when the next meeting starts. They are pure
// functions of the state the Agent passes in (and of the time it says it is);
// every fixed text and format is localized with its English text as the key.
namespace qv::status {

// A storage figure that is not available.
inline constexpr qint64 kStorageNotAvailable = std::numeric_limits<qint64>::max();

// "%ld%% of %ldGB used": the share of used in storageLimit, divided in single
// precision and truncated (7 GiB of 10 GiB gives 69), and the limit in whole
// GiB, rounded down. "Unknown used storage" when either figure is
// kStorageNotAvailable. A limit of 0 or less gives 0%; the share is not clamped
// (usage above the limit gives more than 100, a negative usage a negative share).
// A negative limit shows its GB count as an unsigned number shifted by 30 bits.
QString storageStringFromUsedBytes(qint64 used, qint64 storageLimit);

// The storage text of the current usage.
QString storageString(qint64 storageUsage, qint64 storageLimit);

// "1 minute left" below 120 s, "%d minutes left" below an hour, then
// "%d hour left" / "%d hours left" with the hours computed in single precision
// and rounded half away from zero (5399 s gives 1 hour, 5400 s gives 2).
QString uploadTimeLeftString(quint64 uploadTimeLeft);

// When the next meeting starts, for the "startDate" value of the first
// upcoming meeting record:
// - "Tomorrow" when the start falls on the calendar day after now's day in
//   timeZone (across month and year ends too);
// - otherwise the span from now to the start in days, hours and minutes
//   (abbreviatedSpanString).
// The empty text when startDate holds no valid date (a record without
// "startDate") or now is not valid: the menu then shows the meeting without a time.
QString nextMeetingTimeStringFromNow(
    const QVariant& startDate, const QDateTime& now, const QTimeZone& timeZone = QTimeZone::systemTimeZone());

// The span from `from` to `to` in abbreviated days, hours and minutes, units
// that are 0 left out: "2h 5m", "3d 4h 10m", "1d 5m". Days are calendar days in
// timeZone (a day across a daylight-saving change may be 23 or 25 hours). A
// partial minute is dropped (2h 5m 59s reads "2h 5m"), so a span under a minute
// reads "0m". A start in the past reads as the same span with a leading minus
// ("-1h 30m").
QString abbreviatedSpanString(
    const QDateTime& from, const QDateTime& to, const QTimeZone& timeZone = QTimeZone::systemTimeZone());

} // namespace qv::status
