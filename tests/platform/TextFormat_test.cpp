#include "foundation/TextFormat.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <limits>

using namespace qv;

TEST(TextFormat, FillsTheDirectivesInOrder)
{
    struct Case
    {
        const char* format;
        std::vector<QVariant> args;
        const char* expected;
    };
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    const Case cases[] = {
        {"%ld%% of %ldGB used", {qint64(69), qint64(10)}, "69% of 10GB used"},
        {"%02ld:%02ld:%02ld", {qint64(1), qint64(2), qint64(5)}, "01:02:05"},
        {"%02ld:%02ld", {qint64(123), qint64(0)}, "123:00"},
        {"%02ld", {qint64(-5)}, "-5"},
        {"%03d", {qint64(-5)}, "-05"},
        {"%5d|", {qint64(42)}, "   42|"},
        {"%d %i %u %lu %lld %llu", {1, 2, 3u, quint64(4), qint64(5), quint64(6)}, "1 2 3 4 5 6"},
        {"%ld", {max}, "9223372036854775807"},
        {"%ld", {min}, "-9223372036854775808"},
        {"%lu", {quint64(18446744073709551615ULL)}, "18446744073709551615"},
        {"%@ and %s", {QStringLiteral("Œuvre"), QStringLiteral("été")}, "Œuvre and été"},
        {"%@", {QVariant()}, "(null)"},
        {"%@", {true}, "1"},
        {"%@", {QByteArray("abc")}, "{length = 3}"},
        {"%@", {QVariantList {qint64(1), QStringLiteral("two")}}, "(1, two)"},
        {"%@", {QVariantMap {{QStringLiteral("k"), qint64(1)}}}, "{k = 1}"},
        {"%@", {QDateTime(QDate(2026, 12, 18), QTime(9, 30), QTimeZone::utc())}, "2026-12-18 09:30:00 +0000"},
        {"%f", {0.5}, "0.500000"},
        {"100%%", {}, "100%"},
        {"%d%%%d", {1, 2}, "1%2"},
        // Missing arguments fill in nothing (none for %@).
        {"%d minutes left", {}, "0 minutes left"},
        {"a %@ b", {}, "a (null) b"},
        // Extra arguments are ignored.
        {"no directives", {1, 2}, "no directives"},
        // Bad directives are copied as they stand and take no argument.
        {"%q%k %d", {7}, "%q%k 7"},
        {"%-5d", {7}, "%-5d"},
        {"%n%p%x", {1, 2, 3}, "%n%p%x"},
        {"ends in %", {}, "ends in %"},
        {"ends in %02l", {}, "ends in %02l"},
        {"%99999999999999999999d", {1}, "%99999999999999999999d"},
        // A text argument cannot smuggle in a directive.
        {"%@ %d", {QStringLiteral("%d%n%s"), 3}, "%d%n%s 3"},
    };
    for (const Case& c : cases) {
        QString actual;
        switch (c.args.size()) {
        case 0:
            actual = formatText(QString::fromUtf8(c.format), {});
            break;
        case 1:
            actual = formatText(QString::fromUtf8(c.format), {c.args[0]});
            break;
        case 2:
            actual = formatText(QString::fromUtf8(c.format), {c.args[0], c.args[1]});
            break;
        case 3:
            actual = formatText(QString::fromUtf8(c.format), {c.args[0], c.args[1], c.args[2]});
            break;
        default:
            actual = formatText(QString::fromUtf8(c.format),
                {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
        }
        EXPECT_EQ(actual, QString::fromUtf8(c.expected)) << c.format;
    }
}

TEST(TextFormat, WidthIsBoundedAndNoFormatCrashes)
{
    const QString wide = formatText(QStringLiteral("%0999d"), {1});
    EXPECT_EQ(wide.size(), 999);
    EXPECT_TRUE(wide.endsWith(QLatin1Char('1')));
    // Every short sequence of the characters that matter.
    const QString alphabet = QStringLiteral("%0l9@sdux");
    for (int a = 0; a < alphabet.size(); ++a) {
        for (int b = 0; b < alphabet.size(); ++b) {
            for (int c = 0; c < alphabet.size(); ++c) {
                const QString format = QString(alphabet[a]) + alphabet[b] + alphabet[c] + QLatin1Char('%');
                EXPECT_LE(formatText(format, {QVariant(), qint64(-1)}).size(), 200);
            }
        }
    }
}
