/*
 * Pins the exact wording of the status texts for storage use, remaining upload time and the time
 * until the next meeting. Each of the first tests runs a table of inputs chosen at the edges of
 * rounding, unit changes and calendar days. Meeting times are passed together with an explicit
 * "now", so results do not depend on the clock. The last test installs a translator that marks
 * what it is asked for, which shows that the texts go through translation.
 */
#include "helpers/StatusTexts.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>
#include <limits>

using namespace qv;

namespace {

// The cast comes before the shift so that products such as 10 * GiB are computed in 64 bits; they
// would overflow an int.
constexpr qint64 GiB = qint64(1) << 30;
// As either the used or the limit value this means the amount is unknown; kMax - 1 is still an
// ordinary number.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// The zone is always given, so the machine's local zone cannot shift a case.
QDateTime at(const QTimeZone& zone, int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), zone);
}

// Shows every text it is asked for in brackets, so a test can see what was looked up.
class BracketTranslator final : public QTranslator
{
public:
    // Context, disambiguation and plural count are ignored, so a lookup from any class is marked
    // the same way.
    QString translate(const char*, const char* sourceText, const char*, int) const override
    {
        return QLatin1Char('[') + QString::fromUtf8(sourceText) + QLatin1Char(']');
    }
    // A QTranslator with no loaded file reports itself empty, and installTranslator() returns
    // false for an empty one.
    bool isEmpty() const override { return false; }
};

} // namespace

TEST(StatusTexts, StorageText)
{
    struct Case
    {
        qint64 used;
        qint64 limit;
        const char* expected;
    };
    // The percentage is cut, not rounded: 7/10 in single precision is about 0.69999999, which
    // gives 69, while 0.3 lands just above and gives 30. A limit of zero or below gives 0%. The
    // limit is cut to whole GB, so GiB - 1 reads 0GB, and -1 taken as unsigned and shifted by 30
    // bits is 2^34 - 1 = 17179869183.
    const Case cases[] = {
        {7 * GiB, 10 * GiB, "69% of 10GB used"}, // single-precision share, truncated
        {29, 100, "28% of 0GB used"},
        {3 * (GiB / 2), 5 * GiB, "30% of 5GB used"},
        {50, 100, "50% of 0GB used"},
        {0, 0, "0% of 0GB used"},
        {123, 0, "0% of 0GB used"},
        {5, -1, "0% of 17179869183GB used"}, // the limit shifted as an unsigned number
        {0, GiB - 1, "0% of 0GB used"},
        {0, GiB, "0% of 1GB used"},
        {12 * GiB, 10 * GiB, "120% of 10GB used"}, // not clamped
        {-50, 100, "-50% of 0GB used"},
        {kMax - 1, 1, "9223372036854775807% of 0GB used"}, // the share saturates
        {std::numeric_limits<qint64>::min(), 1, "-9223372036854775808% of 0GB used"},
        {kMax, 10 * GiB, "Unknown used storage"},
        {10, kMax, "Unknown used storage"},
        {kMax, kMax, "Unknown used storage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status::storageStringFromUsedBytes(c.used, c.limit), QLatin1String(c.expected))
            << c.used << " of " << c.limit;
        // Both entry points must give the same text for the same pair.
        EXPECT_EQ(status::storageString(c.used, c.limit), QLatin1String(c.expected));
    }
}

TEST(StatusTexts, UploadTimeLeft)
{
    // Minutes are cut but never fall below 1, so 119 seconds reads 1 minute and 3599 reads 59.
    // From 3600 seconds on, hours are rounded to the nearest with halves going up: 5399 gives 1,
    // 5400 (1.5 hours) gives 2 and 9000 (2.5 hours) gives 3.
    const std::pair<quint64, const char*> cases[] = {
        {0, "1 minute left"},
        {59, "1 minute left"},
        {119, "1 minute left"},
        {120, "2 minutes left"},
        {179, "2 minutes left"},
        {3599, "59 minutes left"},
        {3600, "1 hour left"},
        {5399, "1 hour left"},
        {5400, "2 hours left"},
        {7200, "2 hours left"},
        {9000, "3 hours left"},
        {86400, "24 hours left"},
        // In single precision, as the count is computed.
        {std::numeric_limits<quint64>::max(), "5124095700107264 hours left"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(status::uploadTimeLeftString(seconds), QLatin1String(expected)) << seconds;
    }
}

TEST(StatusTexts, NextMeetingTomorrowInTheUsersTimeZone)
{
    const QTimeZone berlin("Europe/Berlin");
    // Without time zone data for Berlin every case below would be meaningless, so the test ends
    // here.
    ASSERT_TRUE(berlin.isValid());
    struct Case
    {
        QDateTime now;
        QDateTime start;
        const char* expected;
    };
    // The calendar day decides before the length does: 23:30 to 00:10 is only 40 minutes but reads
    // "Tomorrow". Otherwise seconds are dropped and zero parts left out, so 24 hours and 1 minute
    // reads "1d 1m", and "0m" remains when nothing else does. A past start gets one minus sign for
    // the whole span, and yesterday has no word of its own.
    const Case cases[] = {
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 19, 0, 0), "Tomorrow"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 19, 23, 59), "Tomorrow"},
        {at(berlin, 2026, 12, 31, 23, 30), at(berlin, 2027, 1, 1, 0, 10), "Tomorrow"},
        {at(berlin, 2026, 1, 31, 8, 0), at(berlin, 2026, 2, 1, 22, 0), "Tomorrow"},
        {at(berlin, 2028, 2, 28, 8, 0), at(berlin, 2028, 2, 29, 8, 0), "Tomorrow"},
        // The day after tomorrow and later: a span.
        {at(berlin, 2026, 12, 18, 23, 59), at(berlin, 2026, 12, 20, 0, 0), "1d 1m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 21, 13, 10), "3d 4h 10m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 25, 9, 0), "7d"},
        // Later today.
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 11, 5), "2h 5m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 11, 5, 59), "2h 5m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 12, 0), "3h"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 9, 45), "45m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 9, 0, 30), "0m"},
        {at(berlin, 2026, 12, 18, 9, 0), at(berlin, 2026, 12, 18, 9, 0), "0m"},
        // Already begun.
        {at(berlin, 2026, 12, 18, 10, 0), at(berlin, 2026, 12, 18, 8, 30), "-1h 30m"},
        {at(berlin, 2026, 12, 18, 10, 0), at(berlin, 2026, 12, 17, 9, 0), "-1d 1h"},
        // Days are calendar days: 71 hours across the start of summer time.
        {at(berlin, 2026, 3, 27, 12, 0), at(berlin, 2026, 3, 30, 12, 0), "3d"},
        // The start given in another zone is judged in the user's.
        {at(berlin, 2026, 12, 18, 9, 0), at(QTimeZone::utc(), 2026, 12, 18, 23, 30), "Tomorrow"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status::nextMeetingTimeStringFromNow(c.start, c.now, berlin), QLatin1String(c.expected))
            << c.now.toString(Qt::ISODate).toStdString() << " -> "
            << c.start.toString(Qt::ISODate).toStdString();
    }

    // 23:30 UTC on the 18th is already the 19th in Berlin: the same meeting is
    // tomorrow for a user in UTC but later today for one in Berlin.
    const QDateTime now = at(QTimeZone::utc(), 2026, 12, 18, 23, 30);
    const QDateTime start = at(QTimeZone::utc(), 2026, 12, 19, 22, 0);
    EXPECT_EQ(status::nextMeetingTimeStringFromNow(start, now, QTimeZone::utc()), QStringLiteral("Tomorrow"));
    // In Berlin this runs from 00:30 to 23:00 on the 19th, one calendar day, so the span is shown.
    EXPECT_EQ(status::nextMeetingTimeStringFromNow(start, now, berlin), QStringLiteral("22h 30m"));
}

TEST(StatusTexts, NextMeetingWithoutAStartDateReadsEmpty)
{
    const QDateTime now = at(QTimeZone::utc(), 2026, 12, 18, 9, 0);
    const QVariantMap record {{QStringLiteral("id"), QStringLiteral("M1")}};
    // The missing key yields an invalid QVariant. A date written as a string and a plain number
    // must not be converted either; only a valid QDateTime counts as a start.
    for (const QVariant& start : {record.value(QStringLiteral("startDate")),
             QVariant(QStringLiteral("2026-12-19")), QVariant(qint64(1766000000)), QVariant(QDateTime())}) {
        EXPECT_EQ(status::nextMeetingTimeStringFromNow(start, now), QString()) << start.typeName();
    }
    // An invalid "now" gives an empty text as well, even with a valid start.
    EXPECT_EQ(status::nextMeetingTimeStringFromNow(now.addDays(3), QDateTime()), QString());
}

TEST(StatusTexts, EveryTextAndFormatIsLookedUpBeforeItIsFilled)
{
    BracketTranslator translator;
    // The texts are collected while the translator is installed and compared after its removal, so
    // the brackets can only come from the calls in between.
    QCoreApplication::installTranslator(&translator);
    const QDateTime now = at(QTimeZone::utc(), 2026, 12, 18, 9, 0);
    const QString storage = status::storageStringFromUsedBytes(7 * GiB, 10 * GiB);
    const QString unknown = status::storageStringFromUsedBytes(kMax, 1);
    const QString minute = status::uploadTimeLeftString(10);
    const QString hours = status::uploadTimeLeftString(7200);
    const QString tomorrow = status::nextMeetingTimeStringFromNow(now.addDays(1), now, QTimeZone::utc());
    // 274200 seconds in the past, which is 3 days, 4 hours and 10 minutes, to reach the negative
    // form with all three parts.
    const QString span = status::nextMeetingTimeStringFromNow(
        now.addSecs(-(3 * 86400 + 4 * 3600 + 600)), now, QTimeZone::utc());
    QCoreApplication::removeTranslator(&translator);

    EXPECT_EQ(storage, QStringLiteral("[69% of 10GB used]"));
    EXPECT_EQ(unknown, QStringLiteral("[Unknown used storage]"));
    EXPECT_EQ(minute, QStringLiteral("[1 minute left]"));
    EXPECT_EQ(hours, QStringLiteral("[2 hours left]"));
    EXPECT_EQ(tomorrow, QStringLiteral("[Tomorrow]"));
    // Each part is looked up on its own, giving the inner brackets; the outer pair comes from a
    // further lookup that includes the minus sign.
    EXPECT_EQ(span, QStringLiteral("[-[3d] [4h] [10m]]"));
}
