#include "platform/OwnFiles.h"
#include "support/HostilePlists.h"
#include "support/TestSupport.h"
#include "wire/PropertyList.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace qv;

namespace {

QVariantMap sampleRecord()
{
    QVariantMap inner;
    inner.insert(QStringLiteral("title"), QStringLiteral("Weekly Œuvre d'été"));
    inner.insert(
        QStringLiteral("startDate"), QDateTime(QDate(2026, 12, 18), QTime(9, 30, 15), QTimeZone::utc()));
    QVariantMap record;
    record.insert(QStringLiteral("text"), QStringLiteral("hello"));
    record.insert(QStringLiteral("empty"), QString());
    record.insert(QStringLiteral("yes"), true);
    record.insert(QStringLiteral("no"), false);
    record.insert(QStringLiteral("negative"), qint64(-42));
    record.insert(QStringLiteral("big"), qint64(9223372036854775807LL));
    record.insert(QStringLiteral("real"), 0.75);
    record.insert(QStringLiteral("data"), QByteArray("\x00\x01\xff", 3));
    record.insert(QStringLiteral("list"), QVariantList {qint64(1), QStringLiteral("two"), inner});
    record.insert(QStringLiteral("record"), inner);
    return record;
}

} // namespace

TEST(PropertyList, RoundTripsEveryTypeInBothFormats)
{
    for (auto format : {plist::Format::Xml, plist::Format::Binary}) {
        const auto bytes = plist::serialize(sampleRecord(), format);
        ASSERT_TRUE(bytes);
        const auto back = plist::parse(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->toMap(), sampleRecord()) << (format == plist::Format::Xml ? "xml" : "binary");
    }
}

TEST(PropertyList, NarrowQtTypesAreWrittenAsTheirWideForms)
{
    const QVariantMap in {{QStringLiteral("i"), 7}, {QStringLiteral("u"), 8u}, {QStringLiteral("f"), 0.5f},
        {QStringLiteral("l"), QStringList {QStringLiteral("a")}}};
    const auto back = plist::parse(*plist::serialize(in, plist::Format::Binary));
    ASSERT_TRUE(back);
    const QVariantMap map = back->toMap();
    EXPECT_EQ(map.value(QStringLiteral("i")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(map.value(QStringLiteral("u")).toLongLong(), 8);
    EXPECT_EQ(map.value(QStringLiteral("f")).toDouble(), 0.5);
    EXPECT_EQ(map.value(QStringLiteral("l")).toList(), QVariantList {QStringLiteral("a")});
}

TEST(PropertyList, ValuesWithoutAPropertyListFormAreRefused)
{
    EXPECT_FALSE(plist::serialize(QVariant(), plist::Format::Xml));
    EXPECT_FALSE(plist::serialize(QVariantMap {{QStringLiteral("x"), QVariant()}}, plist::Format::Binary));
    EXPECT_FALSE(plist::isPropertyListValue(QVariantList {QVariant::fromValue(static_cast<void*>(nullptr))}));
    EXPECT_TRUE(plist::isPropertyListValue(sampleRecord()));
}

// A NUL is a character like any other, in texts and keys, in both formats and
// beside other control characters; only a value that holds every control
// character besides has no form, since libplist is handed one in its place.
TEST(PropertyList, TextsKeepTheirNulsInBothFormats)
{
    const QChar nul(u'\0');
    QString controls;
    for (char16_t c = 1; c < 0x20; ++c) {
        controls += QChar(c);
    }
    const QVariantMap value {
        {QStringLiteral("title"), QStringLiteral("Budget") + nul + QStringLiteral("review")},
        {nul + QStringLiteral("key") + nul, QStringLiteral("\u00e9") + nul + QStringLiteral("\u0001\u0002")},
        {QStringLiteral("list"), QVariantList {QString(nul), QStringLiteral("plain \U0001F600 \uFFFF")}}};
    for (const plist::Format format : {plist::Format::Binary, plist::Format::Xml}) {
        const std::optional<QByteArray> bytes = plist::serialize(value, format);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(plist::parse(*bytes), QVariant(value)) << bytes->toHex().constData();
        EXPECT_FALSE(plist::serialize(QVariantList {controls + nul}, format));
        EXPECT_EQ(plist::parse(*plist::serialize(QVariantList {controls}, format)),
            QVariant(QVariantList {controls}));
    }
    EXPECT_TRUE(plist::isPropertyListValue(value));
    // A control character another writer gave as a character reference
    // stays itself beside an escaped NUL.
    for (const char* reference : {"&#x1;", "&#1;", "&#X01;"}) {
        EXPECT_EQ(plist::parse(QByteArray("<plist><array><string>") + reference
                      + "</string><string>a<?qv-char 0?>b</string></array></plist>"),
            QVariant(
                QVariantList {QStringLiteral("\u0001"), QStringLiteral("a") + nul + QStringLiteral("b")}))
            << reference;
    }
}

TEST(PropertyList, BadBytesReadAsNone)
{
    const QByteArray good = *plist::serialize(sampleRecord(), plist::Format::Binary);
    const QByteArray goodXml = *plist::serialize(sampleRecord(), plist::Format::Xml);
    const QList<QByteArray> bad {
        QByteArray(),
        QByteArray("not a plist at all"),
        QByteArray("bplist00"),
        good.left(good.size() / 2),
        goodXml.left(goodXml.size() / 2),
        QByteArray("\xff\xfe\x00\x01", 4),
    };
    for (const QByteArray& bytes : bad) {
        EXPECT_FALSE(plist::parse(bytes)) << bytes.left(40).toHex().constData();
    }
    // Text full of "&#" beside an escaped NUL is looked at once: the reader
    // refuses it at once rather than searching the rest of the text for each.
    EXPECT_FALSE(plist::parse("<plist><array><string>" + QByteArray("&#").repeated(8 << 20)
        + "</string><string>a<?qv-char 0?>b</string></array></plist>"));
    // A well-formed plist whose root is no dictionary is no record.
    EXPECT_FALSE(plist::parseDictionary(*plist::serialize(QVariantList {qint64(1)}, plist::Format::Xml)));
    EXPECT_TRUE(plist::parseDictionary(good));
}

TEST(PropertyList, DeepNestingIsRefusedNotFollowed)
{
    QByteArray xml = "<?xml version=\"1.0\"?><plist>";
    for (int i = 0; i < 5000; ++i) {
        xml += "<array>";
    }
    for (int i = 0; i < 5000; ++i) {
        xml += "</array>";
    }
    xml += "</plist>";
    EXPECT_FALSE(plist::parse(xml));
}

// XML is measured as its reader builds it: what XML skips (a declaration, a
// DOCTYPE, comments, CDATA) neither hides nesting nor keeps a list from
// reading, and closing tags where they are skipped close nothing.
TEST(PropertyList, XmlNestingCountsWhatTheReaderBuilds)
{
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\">\n";
    auto nested = [&](int depth) {
        return head + QByteArray("<array>").repeated(depth) + "<integer>7</integer>"
            + QByteArray("</array>").repeated(depth) + "</plist>";
    };
    const struct
    {
        const char* name;
        QByteArray bytes;
        std::optional<QVariant> value;
    } cases[] = {
        {"comments and CDATA",
            head
                + "<!-- <array><array> --><dict><key>a</key><string>x<!-- </dict> --><![CDATA[</array>&]]>"
                  "</string></dict></plist>",
            QVariantMap {{QStringLiteral("a"), QStringLiteral("x</array>&")}}},
        {"an empty root", head + "<dict/>\n</plist>\n", QVariantMap {}},
        {"256 deep", nested(256), QVariant()},
        {"257 deep", nested(257), std::nullopt},
        {"closings in a comment", test::hiddenXmlNesting(test::XmlHiding::Comment), std::nullopt},
        {"closings in CDATA", test::hiddenXmlNesting(test::XmlHiding::Cdata), std::nullopt},
        {"closings in an instruction", test::hiddenXmlNesting(test::XmlHiding::Instruction), std::nullopt},
        {"closings in a DOCTYPE", test::hiddenXmlNesting(test::XmlHiding::Doctype), std::nullopt},
        {"closings in a quoted attribute",
            "<plist version=\"" + QByteArray("</array>").repeated(290000) + "\">"
                + QByteArray("<array>").repeated(290000),
            std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = plist::parse(c.bytes);
        ASSERT_EQ(value.has_value(), c.value.has_value()) << c.name;
        if (value && c.value->isValid()) {
            EXPECT_EQ(*value, *c.value) << c.name;
        }
    }
}

// Binary lists are measured before they are expanded: shared references count
// once per use, so a bomb of a few hundred bytes, a cycle or a deep chain is
// refused at once, while a list within the limits still reads.
TEST(PropertyList, BinaryListsOverTheLimitsAreRefusedBeforeExpanding)
{
    const QByteArray seven("\x10\x07", 2);
    const struct
    {
        const char* name;
        QByteArray bytes;
        bool readable;
    } cases[] = {
        {"2^30 leaves", test::referenceBomb(), false},
        {"90,000 deep", test::deepBinaryList(90000), false},
        {"257 deep", test::deepBinaryList(257), false},
        {"256 deep", test::deepBinaryList(256), true},
        {"a cycle", test::binaryPlist({test::arrayObject({1}), test::arrayObject({0})}), false},
        {"a reference outside", test::binaryPlist({test::arrayObject({1, 7}), seven}), false},
        {"one value shared 1,000 times",
            test::binaryPlist({test::arrayObject(QList<quint32>(1000, 1), 2), seven}, 2), true},
    };
    for (const auto& c : cases) {
        const auto value = plist::parse(c.bytes);
        EXPECT_EQ(value.has_value(), c.readable) << c.name;
    }
}

TEST(PropertyList, FilesAreWrittenAtomicallyAndReadBack)
{
    test::ScratchHome home;
    const QString path = home.file(QStringLiteral("record.plist"));
    ASSERT_TRUE(ownfiles::writePropertyList(path, sampleRecord()));
    EXPECT_TRUE(test::readFile(path).startsWith("<?xml"));
    EXPECT_EQ(plist::readFile(path)->toMap(), sampleRecord());
    // Replacing leaves no temporary file behind.
    ASSERT_TRUE(ownfiles::writePropertyList(path, QVariantList {}));
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files), QStringList {QStringLiteral("record.plist")});
    EXPECT_FALSE(plist::readFile(home.file(QStringLiteral("missing.plist"))));
    EXPECT_FALSE(
        ownfiles::writePropertyList(home.file(QStringLiteral("record.plist/x.plist")), QVariantList {}));
}

TEST(PropertyList, ReadsWhatOtherToolsWrite)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    test::ScratchHome home;
    const QString script = QStringLiteral(
        "import plistlib, datetime, sys\n"
        "v = {'title': 'Caf\\u00e9', 'n': -3, 'ok': True, 'r': 1.5, 'd': b'\\x01\\x02',\n"
        "     'when': datetime.datetime(2026, 12, 18, 9, 0, 0), 'l': [1, 'x']}\n"
        "for fmt, name in ((plistlib.FMT_XML, 'x.plist'), (plistlib.FMT_BINARY, 'b.plist')):\n"
        "    open(sys.argv[1] + '/' + name, 'wb').write(plistlib.dumps(v, fmt=fmt))\n");
    ASSERT_EQ(QProcess::execute(python, {QStringLiteral("-c"), script, home.path()}), 0);
    for (const char* name : {"x.plist", "b.plist"}) {
        const auto value = plist::readFile(home.file(QLatin1String(name)));
        ASSERT_TRUE(value) << name;
        const QVariantMap map = value->toMap();
        EXPECT_EQ(map.value(QStringLiteral("title")).toString(), QStringLiteral("Café"));
        EXPECT_EQ(map.value(QStringLiteral("n")).toLongLong(), -3);
        EXPECT_EQ(map.value(QStringLiteral("ok")).toBool(), true);
        EXPECT_EQ(map.value(QStringLiteral("r")).toDouble(), 1.5);
        EXPECT_EQ(map.value(QStringLiteral("d")).toByteArray(), QByteArray("\x01\x02"));
        EXPECT_EQ(map.value(QStringLiteral("when")).toDateTime(),
            QDateTime(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc()));
        EXPECT_EQ(map.value(QStringLiteral("l")).toList(), (QVariantList {qint64(1), QStringLiteral("x")}));
    }
    // And plistlib reads ours.
    const QString ours = home.file(QStringLiteral("ours.plist"));
    ASSERT_TRUE(ownfiles::writePropertyList(ours, sampleRecord(), plist::Format::Binary));
    const QString check = QStringLiteral("import plistlib, sys\n"
                                         "v = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                         "assert v['negative'] == -42 and v['record']['title'] == 'Weekly "
                                         "\\u0152uvre d\\'\\u00e9t\\u00e9', v\n");
    EXPECT_EQ(QProcess::execute(python, {QStringLiteral("-c"), check, ours}), 0);
}

// Dates keep their milliseconds in the binary form and, when asked, in the
// XML one; plain XML keeps whole seconds for other readers. Every character
// comes back, and the XML stays well-formed (checked by Python's parser).
TEST(PropertyList, XmlKeepsMillisecondsAndEveryCharacterAndStaysWellFormed)
{
    const QDateTime when(QDate(2026, 12, 18), QTime(9, 30, 15, 250), QTimeZone::utc());
    const QString awkward = QStringLiteral("a") + QChar(0x01) + QStringLiteral("b") + QChar(0x1f)
        + QChar(0xfffe) + QStringLiteral("\t\r\n<&>") + QChar(0xffff) + QStringLiteral("é");
    const QVariantMap value {
        {QStringLiteral("dates"), QVariantList {when, when.addMSecs(-245), when.addMSecs(-250)}},
        {QStringLiteral("text"), awkward}, {awkward, QStringLiteral("as a key")},
        {QStringLiteral("escape"), QStringLiteral("<?qv-char 1?>")}};
    EXPECT_EQ(plist::parse(*plist::serialize(when, plist::Format::Binary))->toDateTime(), when);
    const QByteArray exact = *plist::serialize(value, plist::Format::XmlWithMilliseconds);
    EXPECT_TRUE(exact.contains("<date>2026-12-18T09:30:15.250Z</date>"));
    EXPECT_TRUE(exact.contains("<date>2026-12-18T09:30:15.005Z</date>"));
    EXPECT_TRUE(exact.contains("<date>2026-12-18T09:30:15Z</date>"));
    EXPECT_EQ(plist::parse(exact)->toMap(), value);
    const QByteArray plain = *plist::serialize(value, plist::Format::Xml);
    EXPECT_EQ(plist::parse(plain)->toMap().value(QStringLiteral("dates")).toList().value(0).toDateTime(),
        when.addMSecs(-250));
    EXPECT_EQ(plist::parse(plain)->toMap().value(QStringLiteral("text")).toString(), awkward);

    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    test::ScratchHome home;
    for (const QByteArray& xml : {exact, plain}) {
        const QString path = home.file(QStringLiteral("check.plist"));
        ASSERT_TRUE(ownfiles::write(path, xml));
        EXPECT_EQ(
            QProcess::execute(python,
                {QStringLiteral("-c"),
                    QStringLiteral("import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])"), path}),
            0);
    }
}
