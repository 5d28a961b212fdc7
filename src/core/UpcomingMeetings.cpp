/*
 * Sorts meeting records by start time and reads the ID off the front of a list. The sort works on
 * small entries that point into the caller's list, and the records are copied only when the result
 * is built. firstMeetingID() does not sort, so its answer depends on the order it is given.
 */
#include "core/UpcomingMeetings.h"

#include <QDateTime>
#include <QVariantMap>

#include <algorithm>
#include <optional>
#include <vector>

namespace qv {
namespace {

// The start as milliseconds since the epoch: one conversion per record, not
// one per comparison (a local time's conversion asks the time-zone rules).
std::optional<qint64> startDate(const QVariant& meeting)
{
    if (meeting.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariant value = meeting.toMap().value(QLatin1String(kMeetingStartDateKey));
    // A date held as text is not converted: its record counts as undated.
    if (value.typeId() != QMetaType::QDateTime) {
        return std::nullopt;
    }
    const QDateTime start = value.toDateTime();
    if (!start.isValid()) {
        return std::nullopt;
    }
    return start.toMSecsSinceEpoch();
}

} // namespace

QVariantList sortedByStartDate(const QVariantList& meetings)
{
    struct Keyed
    {
        std::optional<qint64> start;
        const QVariant* meeting;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(static_cast<size_t>(meetings.size()));
    for (const QVariant& meeting : meetings) {
        keyed.push_back({startDate(meeting), &meeting});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Two undated records compare as equal, so the stable sort keeps their order: starts of
        // none, 200, 100, none come out as 100, 200, none, none.
        if (!a.start || !b.start) {
            return a.start.has_value() && !b.start.has_value();
        }
        return *a.start < *b.start;
    });
    QVariantList sorted;
    sorted.reserve(meetings.size());
    for (const Keyed& entry : keyed) {
        sorted.append(*entry.meeting);
    }
    return sorted;
}

std::optional<QString> firstMeetingID(const QVariantList& meetings)
{
    if (meetings.isEmpty() || meetings.first().typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariant id = meetings.first().toMap().value(QLatin1String(kMeetingIDKey));
    // An ID of another type, such as a number, gives no result rather than its text form.
    if (id.typeId() != QMetaType::QString || id.toString().isEmpty()) {
        return std::nullopt;
    }
    return id.toString();
}

} // namespace qv
