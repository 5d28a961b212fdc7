#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

// Rules for the list of upcoming meetings the main app pushes.
namespace qv {

inline constexpr const char* kMeetingIDKey = "id";
inline constexpr const char* kMeetingTitleKey = "title";
inline constexpr const char* kMeetingStartDateKey = "startDate";

// The list ascending by each record's "startDate". Records without a start
// date (no such key, not a date, or no dictionary at all) go after every dated
// one, in the order they came: the first record stays the next meeting that
// really has a time. Equal start dates keep their order too.
QVariantList sortedByStartDate(const QVariantList& meetings);

// The "id" of the first record, when it is a non-empty text.
std::optional<QString> firstMeetingID(const QVariantList& meetings);

} // namespace qv
