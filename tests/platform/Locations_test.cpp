#include "platform/Locations.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st
    { };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

} // namespace

TEST(Locations, FollowTheXdgFolders)
{
    test::ScratchHome home;
    const QString base = home.path();
    EXPECT_EQ(locations::configDir(), base + QStringLiteral("/config/quorvandel"));
    EXPECT_EQ(locations::userDefaultsPath(),
        base + QStringLiteral("/config/quorvandel/com.quorvandel.Agent.plist"));
    EXPECT_EQ(locations::applicationSupportDir(), base + QStringLiteral("/data"));
    EXPECT_EQ(locations::analyticsPath(), base + QStringLiteral("/data/com.quorvandel.Agent/analytics"));
    EXPECT_EQ(locations::anonymousIdPath(), base + QStringLiteral("/data/segmentio.anonymousId"));
    EXPECT_EQ(locations::socketDir(), base + QStringLiteral("/runtime/quorvandel"));
    EXPECT_EQ(locations::defaultSocketPath(),
        base + QStringLiteral("/runtime/quorvandel/com.quorvandel.Agent.socket"));
    EXPECT_EQ(locations::sharedContainer(QStringLiteral("com.quorvandel")),
        base + QStringLiteral("/data/com.quorvandel"));

    // Unset or relative XDG variables are ignored, as the XDG rules say.
    const QString uid = QString::number(::getuid());
    test::ScopedEnv relativeConfig("XDG_CONFIG_HOME", QStringLiteral("relative/config"));
    test::ScopedEnv noData("XDG_DATA_HOME", QString());
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", QString());
    EXPECT_EQ(locations::configDir(), QDir::homePath() + QStringLiteral("/.config/quorvandel"));
    EXPECT_EQ(locations::applicationSupportDir(), QDir::homePath() + QStringLiteral("/.local/share"));
    EXPECT_EQ(locations::socketDir(), QStringLiteral("/tmp/quorvandel-") + uid);
}

TEST(Locations, NoSharedContainerWithoutAUsableGroup)
{
    test::ScratchHome home;
    for (const QString& group : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
             QStringLiteral("../x"), QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        EXPECT_FALSE(locations::sharedContainer(group)) << group.toStdString();
    }
}

TEST(Locations, TemporaryDirIsPrivate)
{
    test::ScratchHome home;
    const QString expected = home.file(QStringLiteral("tmp/quorvandel-")) + QString::number(::getuid());
    EXPECT_EQ(locations::temporaryDir(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // One left with a wider mode is narrowed again.
    ::chmod(QFile::encodeName(expected).constData(), 0755);
    EXPECT_EQ(locations::temporaryDir(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // One that is a file is not used.
    QDir(expected).removeRecursively();
    test::writeFile(expected, "x");
    EXPECT_TRUE(locations::temporaryDir().isEmpty());
}

TEST(Locations, EnsurePrivateDirectoryMakesFixesAndRefuses)
{
    test::ScratchHome home;
    QString error;

    const QString made = home.file(QStringLiteral("a/b/c"));
    ASSERT_TRUE(locations::ensurePrivateDirectory(made, &error)) << error.toStdString();
    EXPECT_EQ(modeOf(made), 0700u);

    const QString wide = home.file(QStringLiteral("wide"));
    QDir().mkpath(wide);
    ::chmod(QFile::encodeName(wide).constData(), 0777);
    EXPECT_TRUE(locations::ensurePrivateDirectory(wide, &error)) << error.toStdString();
    EXPECT_EQ(modeOf(wide), 0700u);

    // A link to a folder of ours is refused, and its target left as it was.
    const QString target = home.file(QStringLiteral("target"));
    QDir().mkpath(target);
    ::chmod(QFile::encodeName(target).constData(), 0755);
    const QString link = home.file(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(locations::ensurePrivateDirectory(link, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(modeOf(target), 0755u);

    const QString file = test::writeFile(home.file(QStringLiteral("plain")), "x");
    EXPECT_FALSE(locations::ensurePrivateDirectory(file, &error));
    EXPECT_FALSE(locations::ensurePrivateDirectory(QString(), &error));
    EXPECT_FALSE(locations::ensurePrivateDirectory(file + QStringLiteral("/below"), &error));
}

TEST(Locations, EnsurePrivateDirectoryRefusesAnotherUsersFolder)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand a folder to another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::ScratchHome home;
    const QString theirs = home.file(QStringLiteral("theirs"));
    QDir().mkpath(theirs);
    ::chmod(QFile::encodeName(theirs).constData(), 0755);
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    QString error;
    EXPECT_FALSE(locations::ensurePrivateDirectory(theirs, &error));
    EXPECT_EQ(error, QStringLiteral("owned by another user"));
    EXPECT_EQ(modeOf(theirs), 0755u);
}
