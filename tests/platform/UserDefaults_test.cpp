#include "platform/UserDefaults.h"
#include "support/TestSupport.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

TEST(UserDefaults, BooleansReadFalseUnlessSet)
{
    test::ScratchHome home;
    UserDefaults defaults;
    EXPECT_EQ(defaults.path(), home.file(QStringLiteral("config/quorvandel/com.quorvandel.Agent.plist")));
    EXPECT_FALSE(defaults.boolForKey(QLatin1String(kDefaultsLoggedInKey)));
    EXPECT_FALSE(defaults.object(QLatin1String(kDefaultsLoggedInKey)).isValid());

    const std::pair<QVariant, bool> values[] = {
        {true, true},
        {false, false},
        {qint64(1), true},
        {qint64(0), false},
        {quint64(18446744073709551615ULL), true},
        {0.5, true},
        {QStringLiteral("YES"), false},
        {QVariantMap {{QStringLiteral("a"), true}}, false},
    };
    for (const auto& [value, expected] : values) {
        defaults.setObject(QStringLiteral("flag"), value);
        EXPECT_EQ(defaults.boolForKey(QStringLiteral("flag")), expected) << value.typeName();
        EXPECT_EQ(UserDefaults(defaults.path()).boolForKey(QStringLiteral("flag")), expected)
            << value.typeName();
    }
}

TEST(UserDefaults, ValuesSurviveARestartInAnXmlFile)
{
    test::ScratchHome home;
    const QVariantList meetings {QVariantMap {{QStringLiteral("id"), QStringLiteral("M1")},
        {QStringLiteral("title"), QStringLiteral("Réunion")},
        {QStringLiteral("startDate"), QDateTime(QDate(2026, 12, 19), QTime(8, 0), QTimeZone::utc())}}};
    {
        UserDefaults defaults;
        defaults.setObject(QLatin1String(kDefaultsVersionKey), QStringLiteral("1.0.0"));
        defaults.setBool(QLatin1String(kDefaultsLoggedInKey), true);
        defaults.setObject(QLatin1String(kDefaultsUpcomingMeetingsKey), meetings);
        defaults.setBool(QStringLiteral("gone"), true);
        defaults.removeObject(QStringLiteral("gone"));
        defaults.setObject(QStringLiteral("also gone"), 1);
        defaults.setObject(QStringLiteral("also gone"), QVariant());
    }
    UserDefaults again;
    EXPECT_EQ(again.object(QLatin1String(kDefaultsVersionKey)), QVariant(QStringLiteral("1.0.0")));
    EXPECT_TRUE(again.boolForKey(QLatin1String(kDefaultsLoggedInKey)));
    EXPECT_EQ(again.object(QLatin1String(kDefaultsUpcomingMeetingsKey)).toList(), meetings);
    EXPECT_FALSE(again.object(QStringLiteral("gone")).isValid());
    EXPECT_FALSE(again.object(QStringLiteral("also gone")).isValid());

    const QByteArray bytes = test::readFile(again.path());
    EXPECT_TRUE(bytes.startsWith("<?xml")) << bytes.left(40).toStdString();
    EXPECT_EQ(plist::parseDictionary(bytes)->value(QLatin1String(kDefaultsVersionKey)),
        QVariant(QStringLiteral("1.0.0")));
    // Nothing is left beside the file.
    EXPECT_EQ(QDir(QFileInfo(again.path()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
        QStringList {QStringLiteral("com.quorvandel.Agent.plist")});
}

TEST(UserDefaults, AWriteReplacesTheFileWholeInsteadOfRewritingIt)
{
    test::ScratchHome home;
    UserDefaults defaults;
    defaults.setObject(QStringLiteral("a"), QStringLiteral("old"));
    // A second name for the same file keeps seeing the old bytes when the
    // write goes to a new file renamed over the old one; an in-place write
    // would change them.
    const QString link = home.file(QStringLiteral("hardlink"));
    ASSERT_EQ(::link(QFile::encodeName(defaults.path()).constData(), QFile::encodeName(link).constData()), 0);
    const QByteArray before = test::readFile(link);
    defaults.setObject(QStringLiteral("a"), QStringLiteral("new"));
    EXPECT_EQ(test::readFile(link), before);
    EXPECT_EQ(UserDefaults(defaults.path()).object(QStringLiteral("a")), QVariant(QStringLiteral("new")));
}

TEST(UserDefaults, TheSameValueAgainLeavesTheFileAlone)
{
    test::ScratchHome home;
    UserDefaults defaults;
    const auto inode = [&] {
        struct stat info
        { };
        return ::stat(QFile::encodeName(defaults.path()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const auto meetings = [](const QVariant& flag) {
        return QVariantList {QVariantMap {{QStringLiteral("id"), QStringLiteral("m1")},
            {QStringLiteral("startDate"), QDateTime(QDate(2030, 1, 2), QTime(9, 0), QTimeZone::utc())},
            {QStringLiteral("flag"), flag}}};
    };
    defaults.setObject(QStringLiteral("meetings"), meetings(true));
    const ino_t first = inode();
    ASSERT_NE(first, ino_t(0));
    defaults.setObject(QStringLiteral("meetings"), meetings(true));
    EXPECT_EQ(inode(), first);

    // Equal to QVariant, but another type deep inside: written, and read back as set.
    defaults.setObject(QStringLiteral("meetings"), meetings(qint64(1)));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(UserDefaults(defaults.path())
                  .object(QStringLiteral("meetings"))
                  .toList()
                  .value(0)
                  .toMap()
                  .value(QStringLiteral("flag"))
                  .typeId(),
        QMetaType::LongLong);

    // After a failed write the same value is written again.
    test::writeFile(home.file(QStringLiteral("blocker")), "x");
    UserDefaults blocked(home.file(QStringLiteral("blocker/defaults.plist")));
    blocked.setBool(QStringLiteral("LoggedIn"), true);
    ASSERT_TRUE(QFile::remove(home.file(QStringLiteral("blocker"))));
    blocked.setBool(QStringLiteral("LoggedIn"), true);
    EXPECT_TRUE(UserDefaults(blocked.path()).boolForKey(QStringLiteral("LoggedIn")));
}

TEST(UserDefaults, BadFilesReadAsEmptyAndAreReplacedOnTheNextWrite)
{
    test::ScratchHome home;
    const QByteArray good
        = *plist::serialize(QVariantMap {{QStringLiteral("LoggedIn"), true}}, plist::Format::Xml);
    const QList<QByteArray> bad {
        QByteArray(),
        good.left(good.size() / 2),
        "<?xml version=\"1.0\"?><plist><array><true/></array></plist>",
        *plist::serialize(QStringLiteral("just a string"), plist::Format::Binary),
        QByteArray("\x00\xff\xfe garbage", 11),
    };
    for (const QByteArray& bytes : bad) {
        const QString path = test::writeFile(home.file(QStringLiteral("defaults.plist")), bytes);
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.boolForKey(QStringLiteral("LoggedIn")));
        EXPECT_FALSE(defaults.object(QStringLiteral("LoggedIn")).isValid());
        defaults.setBool(QStringLiteral("LoggedIn"), true);
        EXPECT_TRUE(UserDefaults(path).boolForKey(QStringLiteral("LoggedIn")));
    }
}

TEST(UserDefaults, AFailedWriteIsLoggedAndKeepsTheValueInMemory)
{
    test::ScratchHome home;
    test::LogCapture log;
    // The folder the file should go into is a file.
    test::writeFile(home.file(QStringLiteral("blocker")), "x");
    UserDefaults defaults(home.file(QStringLiteral("blocker/defaults.plist")));
    defaults.setBool(QStringLiteral("LoggedIn"), true);
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("LoggedIn")));
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: user defaults: cannot write")));

    // A value with no property-list form is refused, and logged.
    defaults.setObject(QStringLiteral("pointer"), QVariant::fromValue(static_cast<void*>(nullptr)));
    EXPECT_FALSE(defaults.object(QStringLiteral("pointer")).isValid());
}

TEST(UserDefaults, ReloadSeesAnotherWritersChanges)
{
    test::ScratchHome home;
    UserDefaults mine;
    UserDefaults theirs;
    theirs.setObject(QLatin1String(kDefaultsDisableAnalyticsKey), true);
    EXPECT_FALSE(mine.boolForKey(QLatin1String(kDefaultsDisableAnalyticsKey)));
    mine.reload();
    EXPECT_TRUE(mine.boolForKey(QLatin1String(kDefaultsDisableAnalyticsKey)));
}
