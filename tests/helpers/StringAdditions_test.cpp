/*
 * Checks the text helpers of the strings namespace: trimming, measuring, time texts, unique ids,
 * counting, image paths and upload names. Most tests run a table of inputs through one function
 * and print the input when a row fails. Two malformed strings, built once at the top, go through
 * several of the tests, so that broken text has a defined result too. The tests share nothing else
 * and need no order; only the one about threads depends on timing, and it joins its threads before
 * it looks at what they wrote.
 */
#include "helpers/StringAdditions.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTranslator>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace qv;

namespace {

// The bytes ff and fe are never valid UTF-8, and c3 needs a continuation byte where "(" follows.
// Each decodes to one U+FFFD, so the string is "bad", three replacement characters and "(bytes".
// Expected values further down count on exactly three.
const QString kInvalidUtf8 = QString::fromUtf8("bad\xff\xfe\xc3(bytes");
// A high surrogate followed by "y" instead of a low surrogate. It is joined from a QChar because
// C++ does not allow a surrogate as a universal character name in a literal.
const QString kLoneSurrogate = QStringLiteral("x") + QChar(0xd800) + QStringLiteral("y");

// A size in pixels, not points, keeps the measurements independent of the screen's resolution.
// Expected values come from the metrics of this same font, so they hold for whatever face Qt picks
// for it.
QFont testFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    return font;
}

} // namespace

TEST(StringAdditions, Trim)
{
    // White space goes from both ends only; the two blanks inside "a  b" stay. The Unicode spaces
    // and separators count as well, such as U+0085, U+2028 and the ideographic space U+3000. A
    // null and an empty QString compare equal, so the rows expecting QString() accept either.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("  Weekly sync \n"), QStringLiteral("Weekly sync")},
        {QStringLiteral(" \t\r\n\v\f "), QString()},
        {QString(), QString()},
        {QStringLiteral("a  b"), QStringLiteral("a  b")},
        {QString(QChar(0x85)) + QChar(0x2028) + QChar(0x2029) + QChar(0x00a0) + QChar(0x3000)
                + QStringLiteral("x") + QChar(0x2003),
            QStringLiteral("x")},
        // Not white space: zero-width space, byte-order mark, NUL.
        {QString(QChar(0x200b)) + QStringLiteral("x") + QChar(0xfeff),
            QString(QChar(0x200b)) + QStringLiteral("x") + QChar(0xfeff)},
        {QStringLiteral(" ") + kInvalidUtf8 + QStringLiteral(" "), kInvalidUtf8},
        {kLoneSurrogate + QStringLiteral("\n"), kLoneSurrogate},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(strings::trim(text), expected) << text.toStdString();
    }
}

TEST(StringAdditions, MeasuresTextWithTheFont)
{
    const QFont font = testFont();
    const QFontMetricsF metrics(font);
    const QString text = QStringLiteral("Quarterly planning with the design team");

    EXPECT_NEAR(strings::widthForStringDrawing(text, font), metrics.horizontalAdvance(text), 0.5);
    // With several lines the width is that of the widest one, here the second, not the sum.
    EXPECT_NEAR(strings::widthForStringDrawing(QStringLiteral("short\n") + text, font),
        metrics.horizontalAdvance(text), 0.5);
    EXPECT_EQ(strings::widthForStringDrawing(QString(), font), 0.0);

    // At 10000 pixels the text cannot wrap, so this is the height of one line and the unit for the
    // checks below.
    const double oneLine = strings::heightForStringDrawing(text, font, 10000);
    EXPECT_NEAR(oneLine, metrics.lineSpacing(), 1.0);
    // Wrapped at word boundaries: as wide as "Quarterly planning" gives three lines.
    const double narrow = metrics.horizontalAdvance(QStringLiteral("Quarterly planning")) + 1;
    EXPECT_NEAR(strings::heightForStringDrawing(text, font, narrow), 3 * oneLine, 1.5);
    // Four lines, not three: "\n", "\r" and the "\n" after it each end a line, which gives "a",
    // "b", an empty line and "c".
    EXPECT_NEAR(strings::heightForStringDrawing(QStringLiteral("a\nb\r\nc"), font, 10000), 4 * oneLine, 2.0);
    EXPECT_EQ(strings::heightForStringDrawing(QString(), font, 100), 0.0);
    // A word longer than the width is broken inside.
    EXPECT_GT(strings::heightForStringDrawing(QStringLiteral("Supercalifragilistic"), font, 20), 2 * oneLine);

    for (const double width : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity(), 1e300}) {
        // Widths no layout can use, NaN among them, must still give a finite height of at least
        // one line, so a caller can pass on a width it has not checked.
        const double height = strings::heightForStringDrawing(QStringLiteral("ab cd"), font, width);
        EXPECT_TRUE(std::isfinite(height) && height >= oneLine) << width;
    }
    // Only a positive size is asked for, since the glyph drawn for a broken character depends on
    // the font.
    EXPECT_GT(strings::heightForStringDrawing(kInvalidUtf8 + kLoneSurrogate, font, 30), 0.0);
    EXPECT_GT(strings::widthForStringDrawing(kInvalidUtf8 + kLoneSurrogate, font), 0.0);
}

TEST(StringAdditions, RemainingTimeTexts)
{
    // Below an hour the text is minutes and seconds, from 3600 on hours come first: 3725 = 1 *
    // 3600 + 2 * 60 + 5 gives "01:02:05". Hours are padded to two digits but may take more. The
    // largest qint64 leaves 1807 seconds after its full hours, hence "30:07". Negative values read
    // as zero.
    const std::pair<qint64, const char*> cases[] = {
        {0, "00:00"},
        {5, "00:05"},
        {125, "02:05"},
        {3599, "59:59"},
        {3600, "01:00:00"},
        {3725, "01:02:05"},
        {360000, "100:00:00"},
        {std::numeric_limits<qint64>::max(), "2562047788015215:30:07"},
        {-1, "00:00"},
        {std::numeric_limits<qint64>::min(), "00:00"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(
            strings::shortTimeRemainingStringWithRemainingTimeInSeconds(seconds), QLatin1String(expected))
            << seconds;
    }
    EXPECT_EQ(strings::timeRemainingStringWithRemainingTimeInSeconds(125), QStringLiteral("02:05 remaining"));
    EXPECT_EQ(
        strings::timeRemainingStringWithRemainingTimeInSeconds(3725), QStringLiteral("01:02:05 remaining"));
}

TEST(StringAdditions, UniqueStrings)
{
    // Upper-case hex without braces; the default text of a QUuid, in lower case and with braces,
    // would not match.
    static const QRegularExpression canonical(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const QString a = strings::uniqueString();
    const QString b = strings::uniqueString();
    EXPECT_TRUE(canonical.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

TEST(StringAdditions, NumberOfOccurences)
{
    const QString e = QStringLiteral("e");
    const QString combiningAcute(QChar(0x0301));
    struct Case
    {
        QString text;
        QString needle;
        qint64 expected;
    };
    // Matches do not overlap, so "aaa" holds "aa" once, and case matters. An empty needle counts
    // 0. Composed and decomposed accents are equal, so both spellings of "café" are found, while a
    // plain "e" does not match inside an accented one.
    const Case cases[] = {
        {QStringLiteral("aaaa"), QStringLiteral("aa"), 2},
        {QStringLiteral("aaa"), QStringLiteral("aa"), 1},
        {QStringLiteral("aaaa"), QString(), 0},
        {QString(), QStringLiteral("a"), 0},
        {QStringLiteral("Hello hello HELLO"), QStringLiteral("hello"), 1},
        {QStringLiteral("high_logo_high.jpg"), QStringLiteral("high"), 2},
        {QStringLiteral("caf\u00e9 cafe") + combiningAcute, QStringLiteral("caf\u00e9"), 2},
        {QStringLiteral("caf\u00e9"), e, 0},
        {QStringLiteral("e\u00e9e"), e, 2},
        {kInvalidUtf8 + kInvalidUtf8, QString(QChar(0xfffd)), 6}, // three per copy
        {kLoneSurrogate + kLoneSurrogate, QString(QChar(0xd800)), 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strings::numberOfOccurencesString(c.text, c.needle), c.expected)
            << c.text.toStdString() << " / " << c.needle.toStdString();
    }
}

TEST(StringAdditions, ImagePaths)
{
    // Only the text after the last dot of the last path component decides, whatever its case. A
    // dot in a folder name, a trailing slash, dot or blank, or a bare "jpg" does not make an image
    // path; ".png" alone does.
    const std::pair<const char*, bool> cases[] = {
        {"photo.JPG", true},
        {"scan.Tiff", true},
        {"art.jp2", true},
        {"/home/u/Team Photo.jpeg", true},
        {"a.tif", true},
        {"b.png", true},
        {"c.gif", true},
        {".png", true},
        {"dir.jpg/photo.png", true},
        {"clip.heic", false},
        {"doc.pdf", false},
        {"archive.png.zip", false},
        {"README", false},
        {"photo.", false},
        {"photo.jpg.", false},
        {"photo.jpg/", false},
        {"dir.png/README", false},
        {"", false},
        {"jpg", false},
        {"photo.jpg ", false},
        {"photo.j\xc3\xa9g", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(strings::isImagePath(QString::fromUtf8(path)), expected) << path;
    }
    EXPECT_FALSE(strings::isImagePath(kInvalidUtf8));
    // The whole set is compared, so adding or dropping a format fails here until this list
    // follows.
    EXPECT_EQ(strings::supportedImageExtensionsSet(),
        (QSet<QString> {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("tif"),
            QStringLiteral("tiff"), QStringLiteral("png"), QStringLiteral("gif"), QStringLiteral("jp2")}));
    EXPECT_EQ(strings::pathExtension(QStringLiteral("a/b.c/d.tar.gz")), QStringLiteral("gz"));
    EXPECT_EQ(strings::pathExtension(QStringLiteral("a/b.c/d")), QString());
}

TEST(StringAdditions, ImageExtensionSetIsOneSetForEveryThread)
{
    // One slot for each thread, so the threads write without a lock.
    const QSet<QString>* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] {
            slot = &strings::supportedImageExtensionsSet();
            (void)strings::isImagePath(QStringLiteral("x.png"));
        });
    }
    // Joining comes first: it makes the writes to the slots visible to this thread.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* set : seen) {
        EXPECT_EQ(set, &strings::supportedImageExtensionsSet());
    }
}

TEST(StringAdditions, NormalizedPathFilenameForUpload)
{
    // Only the last component changes. Accents are dropped, ligatures and compatibility forms are
    // spelled out, and a character with no ASCII form becomes one "_", also when it takes two
    // UTF-16 units. The "Stra" literal is split because the "e" would otherwise be read as a
    // further hex digit of \x9f.
    const std::pair<const char*, const char*> cases[] = {
        {"\xc5\x92uvre d'\xc3\xa9t\xc3\xa9_thumb.png", "OEuvre d'ete_thumb.png"},
        {"users/U/meetings/M/files/F/\xc5\x93uvre.png", "users/U/meetings/M/files/F/oeuvre.png"},
        {"\xef\xac\x81le.pdf", "file.pdf"}, // ﬁ
        {"\xef\xbc\xa1\xef\xbd\x82\xef\xbd\x83\xef\xbc\x91.txt", "Abc1.txt"}, // full-width
        {"Stra\xc3\x9f"
         "e \xc3\x98resund \xc3\x86gir.jpg",
            "Strasse Oresund AEgir.jpg"}, // ß Ø Æ
        {"\xe2\x80\x9cQuoted\xe2\x80\x9d \xe2\x80\x93 it\xe2\x80\x99s.doc", "\"Quoted\" - it's.doc"},
        {"Nai\xcc\x88ve.key", "Naive.key"}, // combining diaeresis
        {"Z\xcc\x81\xcc\x81.key", "Z.key"}, // stacked marks
        {"\xe4\xbc\x9a\xe8\xae\xae\xe8\xae\xb0\xe5\xbd\x95.png", "____.png"}, // 会议记录
        {"\xf0\x9f\x98\x80 party.jpg", "_ party.jpg"}, // one emoji, one "_"
        {"\xed\x95\x9c.png", "_.png"}, // a Hangul syllable
        {"caf\xc3\xa9/\xc3\xa9t\xc3\xa9.png", "caf\xc3\xa9/ete.png"}, // folders stay as they are
        {"plain-ascii_name (1).png", "plain-ascii_name (1).png"}, {"folder/", "folder/"}, {"", ""},
        {"\xe2\x84\xab\xe2\x84\xa2.png", "ATM.png"}, // Å sign, ™
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(
            strings::normalizedPathFilenameForUpload(QString::fromUtf8(path)), QString::fromUtf8(expected))
            << path;
    }
    // Whatever the input, the name comes out in 7-bit ASCII.
    for (const QString& input : {kInvalidUtf8, kLoneSurrogate, QString(QChar(0xdfff)) + QChar(0xd800),
             QStringLiteral("\u0301\u0301"), QString::fromUtf8("\xf4\x8f\xbf\xbf")}) {
        const QString out = strings::normalizedPathFilenameForUpload(input);
        // An empty result passes too, so this does not settle what two accents alone turn into.
        for (const QChar c : out) {
            EXPECT_LT(c.unicode(), 0x80) << input.toStdString();
        }
    }
    EXPECT_EQ(strings::normalizedPathFilenameForUpload(kInvalidUtf8), QStringLiteral("bad___(bytes"));
}
