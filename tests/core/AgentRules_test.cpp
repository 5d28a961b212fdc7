/*
 * Checks how meeting records are ordered, how the first meeting's ID is picked and how menu
 * commands map to selector names and back, by direct calls without starting an Agent. The meeting
 * tests build records with at(), and the sorting test reduces results through ids(), so an
 * expected order reads as a plain list of IDs. The tests share no state and need no order.
 */
#include "core/UpcomingMeetings.h"
#include "statusmenu/MenuCommand.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Without an hour the startDate key is left out altogether, which is how the cases make an undated
// record.
QVariant at(const char* id, std::optional<int> hour)
{
    QVariantMap record {{QStringLiteral("id"), QLatin1String(id)}};
    if (hour) {
        record.insert(
            QStringLiteral("startDate"), QDateTime(QDate(2026, 12, 21), QTime(*hour, 0), QTimeZone::utc()));
    }
    return record;
}

// An entry that is no map appears in angle brackets, so the bare text "odd" gives "<odd>" and
// cannot pass for a record whose ID is "odd".
QStringList ids(const QVariantList& meetings)
{
    QStringList result;
    for (const QVariant& meeting : meetings) {
        result << (meeting.typeId() == QMetaType::QVariantMap
                ? meeting.toMap().value(QStringLiteral("id")).toString()
                : QStringLiteral("<") + meeting.toString() + QLatin1Char('>'));
    }
    return result;
}

TEST(UpcomingMeetings, SortsByStartDateWithUndatedRecordsLast)
{
    // Read as a date, this text would be 08:00 and sort before "nine"; the expected place after it
    // shows that text is not parsed.
    QVariantMap textDate {{QStringLiteral("id"), QStringLiteral("text-date")},
        {QStringLiteral("startDate"), QStringLiteral("2026-12-21T08:00:00Z")}};
    struct Case
    {
        const char* name;
        QVariantList input;
        QStringList expected;
    };
    // In the equal-dates case "b" comes in before "a", so a sort that broke ties by ID would fail.
    const QList<Case> cases {
        {"ascending", {at("ten", 10), at("nine", 9), at("eleven", 11)}, {"nine", "ten", "eleven"}},
        {"empty", {}, {}},
        {"equal dates keep their order", {at("b", 9), at("a", 9), at("c", 8)}, {"c", "b", "a"}},
        {"undated after dated, in arrival order",
            {at("x", std::nullopt), at("ten", 10), at("y", std::nullopt), at("nine", 9)},
            {"nine", "ten", "x", "y"}},
        {"a start date that is no date counts as none", {textDate, at("nine", 9)}, {"nine", "text-date"}},
        {"a record that is no dictionary goes last", {QStringLiteral("odd"), at("nine", 9)},
            {"nine", "<odd>"}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ids(sortedByStartDate(test.input)), test.expected) << test.name;
    }
}

TEST(UpcomingMeetings, FirstMeetingIDNeedsATextID)
{
    EXPECT_EQ(firstMeetingID({at("nine", 9), at("ten", 10)}), QStringLiteral("nine"));
    EXPECT_EQ(firstMeetingID({}), std::nullopt);
    // A numeric ID is refused, not turned into "12".
    EXPECT_EQ(firstMeetingID({QVariantMap {{QStringLiteral("id"), 12}}}), std::nullopt);
    EXPECT_EQ(firstMeetingID({QVariantMap {{QStringLiteral("id"), QString()}}}), std::nullopt);
}

TEST(MenuCommand, NamesAndUpdatesCheck)
{
    struct Case
    {
        MenuCommand command;
        const char* name;
        bool disablesUpdates;
    };
    for (const Case& test : {Case {MenuCommand::OpenNextMeeting, "openNextMeeting:", false},
             Case {MenuCommand::StartNextMeeting, "startNextMeeting:", true},
             Case {MenuCommand::CreateNewMeeting, "createNewMeeting:", false}}) {
        EXPECT_EQ(selectorName(test.command), QLatin1String(test.name));
        EXPECT_EQ(launchCommandFromSelector(QLatin1String(test.name)), test.command);
        EXPECT_EQ(disablesUpdatesCheck(test.command), test.disablesUpdates) << test.name;
    }
    // The trailing colon is optional when a name is read.
    EXPECT_EQ(launchCommandFromSelector(QStringLiteral("startNextMeeting")), MenuCommand::StartNextMeeting);
    EXPECT_EQ(launchCommandFromSelector(QStringLiteral("quitQuorvandel:")), std::nullopt);
    EXPECT_EQ(launchCommandFromSelector(QString()), std::nullopt);
}

} // namespace
} // namespace qv
