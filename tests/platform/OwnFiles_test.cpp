#include "platform/ChildEnvironment.h"
#include "platform/OwnFiles.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qv::test {
namespace {

mode_t modeOf(const QString& path)
{
    struct stat info
    { };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// What stands at one of the Agent's paths in place of its file: each is read
// as no file, at once, and a write replaces it without touching anything it
// points to.
TEST(OwnFiles, WhatIsNoRegularFileReadsAsNoneAndIsNeverFollowed)
{
    ScratchHome home;
    LogCapture log;
    const QString target = writeFile(home.file(QStringLiteral("target")), "the target's own text");
    const QString path = home.file(QStringLiteral("own/file"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    const struct
    {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a link to a file", [&] { QFile::link(target, path); }},
        {"a link to /dev/zero", [&] { QFile::link(QStringLiteral("/dev/zero"), path); }},
        {"a dangling link", [&] { QFile::link(home.file(QStringLiteral("nothing")), path); }},
        {"a FIFO", [&] { ::mkfifo(QFile::encodeName(path).constData(), 0600); }},
        {"a folder", [&] { QDir().mkpath(path); }},
        {"a file over the limit", [&] { writeFile(path, QByteArray(ownfiles::kIdentifierLimit + 1, 'x')); }},
        {"a hard link to another file",
            [&] { ::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir().rmdir(path);
        c.make();
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(ownfiles::read(path, ownfiles::kIdentifierLimit));
        EXPECT_FALSE(ownfiles::readPropertyList(path));
        EXPECT_LT(timer.elapsed(), 2000);
        if (!QFileInfo(path).isDir()) {
            ASSERT_TRUE(ownfiles::write(path, "new")) << c.name;
            EXPECT_FALSE(QFileInfo(path).isSymLink());
            EXPECT_EQ(*ownfiles::read(path, 64), "new");
        }
        EXPECT_EQ(readFile(target), "the target's own text");
    }
    // Each refusal is logged, with the path.
    EXPECT_TRUE(log.contains(
        QStringLiteral("ignoring the file ") + path + QStringLiteral(": it is a symbolic link")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("ignoring the file ") + path + QStringLiteral(": it is not a regular file")));
    // A missing file is no news.
    log.clear();
    EXPECT_FALSE(ownfiles::read(home.file(QStringLiteral("missing")), 64));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(OwnFiles, FilesAreMadeForTheUserAlone)
{
    ScratchHome home;
    const mode_t old = ::umask(022);
    const QString path = home.file(QStringLiteral("new/folder/file.plist"));
    const bool written = ownfiles::writePropertyList(path, QVariantMap {{QStringLiteral("a"), 1}});
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home.file(QStringLiteral("new/folder"))), 0700u);
    EXPECT_EQ(modeOf(home.file(QStringLiteral("new"))), 0700u);
    EXPECT_EQ(ownfiles::readPropertyList(path)->toMap().value(QStringLiteral("a")), QVariant(qint64(1)));
}

// On a full file system each write fails with the cause, leaves the old file
// whole and no temporary file beside it; the user defaults keep the value and
// write it once there is room again.
TEST(OwnFiles, AFullDiskNeverCostsTheOldFile)
{
    ScratchHome home;
    const QString disk = home.file(QStringLiteral("disk"));
    QV_TEST_ON_A_SMALL_TMPFS(disk, 256 * 1024);
    LogCapture log;
    const QByteArray old = randomBytes(10000);
    const QString file = disk + QStringLiteral("/record");
    ASSERT_TRUE(ownfiles::write(file, old));
    const QString defaultsPath = disk + QStringLiteral("/defaults.plist");
    UserDefaults defaults(defaultsPath);
    defaults.setBool(QStringLiteral("LoggedIn"), true);
    const QByteArray oldDefaults = readFile(defaultsPath);
    fillFileSystem(disk);

    for (qsizetype size : {qsizetype(1), qsizetype(5000), qsizetype(20000), qsizetype(300000)}) {
        QString error;
        EXPECT_FALSE(ownfiles::write(file, randomBytes(size, 9), &error)) << size;
        EXPECT_EQ(error, QStringLiteral("No space left on device"));
        EXPECT_EQ(readFile(file), old) << size;
    }
    defaults.setBool(QStringLiteral("LoggedIn"), false);
    defaults.setObject(QStringLiteral("Note"), QString(5000, QLatin1Char('n')));
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("LoggedIn")));
    EXPECT_EQ(readFile(defaultsPath), oldDefaults);
    EXPECT_TRUE(log.contains(
        QStringLiteral("cannot write ") + defaultsPath + QStringLiteral(": No space left on device")));
    EXPECT_EQ(QDir(disk).entryList(QDir::Files | QDir::Hidden),
        (QStringList {QStringLiteral("defaults.plist"), QStringLiteral("filler"), QStringLiteral("record")}));

    QFile::remove(disk + QStringLiteral("/filler"));
    defaults.setObject(QStringLiteral("Other"), 1);
    UserDefaults reread(defaultsPath);
    EXPECT_FALSE(reread.boolForKey(QStringLiteral("LoggedIn")));
    EXPECT_EQ(reread.object(QStringLiteral("Note")).toString().size(), 5000);
}

// A file set aside keeps its bytes under a name that tells it, beside itself;
// a second one of the same name in the same second takes a name of its own.
TEST(OwnFiles, FilesSetAsideKeepTheirBytesUnderNamesOfTheirOwn)
{
    ScratchHome home;
    const QString path = home.file(QStringLiteral("UploadParts/u1+m1"));
    writeFile(path, "first");
    const auto first = ownfiles::setAside(path, QStringLiteral("it is bad"));
    ASSERT_TRUE(first);
    writeFile(path, "second");
    // Whether or not the clock has moved on, no name that is taken is used.
    writeFile(*first + QStringLiteral("-2"), "placeholder");
    const QString second = ownfiles::setAside(path, QStringLiteral("it is bad")).value_or(QString());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(readFile(*first), "first");
    EXPECT_EQ(readFile(second), "second");
    EXPECT_NE(second, *first + QStringLiteral("-2"));
    for (const QString& name : {*first, second}) {
        EXPECT_TRUE(ownfiles::isSetAside(QFileInfo(name).fileName())) << name.toStdString();
    }
    EXPECT_FALSE(ownfiles::setAside(path, QStringLiteral("it is gone")));
    for (const char* name : {"u1+m1", "u1+m1.bad-", "u1+m1.bad-2026", "u1+m1.bad-20261219T0542xx",
             ".bad-20261219T054200", "u1+m1.bad-20261219T054200-", ".u1+m1.partial-a1b2c3"}) {
        EXPECT_FALSE(ownfiles::isSetAside(QLatin1String(name))) << name;
    }
}

TEST(OwnFiles, ChildrenGetNoSecret)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), QStringLiteral("s3cret"));
    environment.insert(QStringLiteral("QUORVANDEL_ANALYTICS_WRITE_KEY_FILE"), QStringLiteral("/run/key"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_BUCKET"), QStringLiteral("bucket"));
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin"));
    EXPECT_EQ(childEnvironment(environment).keys(),
        (QStringList {QStringLiteral("PATH"), QStringLiteral("QUORVANDEL_S3_BUCKET")}));
}

} // namespace
} // namespace qv::test
