#include "platform/InstanceLock.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

TEST(InstanceLock, OneHolderPerSocketUntilItLetsGo)
{
    test::ScratchHome home;
    const QString socket = home.file(QStringLiteral("runtime/quorvandel/com.quorvandel.Agent.socket"));
    const QString lockPath = InstanceLock::lockPathFor(socket);
    EXPECT_EQ(lockPath, socket + QStringLiteral(".instance"));
    {
        InstanceLock first;
        ASSERT_EQ(first.acquire(lockPath), InstanceLock::Result::Acquired);
        EXPECT_EQ(QFileInfo(QFileInfo(lockPath).absolutePath()).permissions() & 0x0077, 0)
            << "a folder the lock makes is private";

        InstanceLock second;
        EXPECT_EQ(second.acquire(lockPath), InstanceLock::Result::HeldByAnother);
        EXPECT_FALSE(second.isHeld());
        InstanceLock otherSocket;
        EXPECT_EQ(otherSocket.acquire(InstanceLock::lockPathFor(socket + QStringLiteral("2"))),
            InstanceLock::Result::Acquired);
    }
    InstanceLock after;
    EXPECT_EQ(after.acquire(lockPath), InstanceLock::Result::Acquired);
}

TEST(InstanceLock, ReportsAPlaceItCannotUse)
{
    test::ScratchHome home;
    test::writeFile(home.file(QStringLiteral("file")), "x");
    InstanceLock lock;
    QString error;
    EXPECT_EQ(
        lock.acquire(home.file(QStringLiteral("file/inside.lock")), &error), InstanceLock::Result::Failed);
    EXPECT_FALSE(error.isEmpty());
}

TEST(InstanceLock, RefusesASquattedFolderWithoutMakingAnythingInIt)
{
    test::ScratchHome home;
    const QString elsewhere = home.file(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0700), 0);
    const struct
    {
        const char* name;
        int mode; // -1: a link to the folder "elsewhere"
        uid_t owner;
        const char* refusal;
    } cases[] = {
        {"open to everyone", 0777, ::getuid(), "has mode 0777"},
        {"readable by others", 0755, ::getuid(), "has mode 0755"},
        {"a link to a private folder", -1, ::getuid(), "is not a folder"},
        {"another user's", 0700, 65534, "belongs to user 65534"},
    };
    int index = 0;
    for (const auto& c : cases) {
        if (c.owner != ::getuid() && ::getuid() != 0) {
            continue; // only root can give a folder away
        }
        const QString folder = home.file(QStringLiteral("runtime%1/quorvandel").arg(index++));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
        if (c.mode < 0) {
            ASSERT_TRUE(QFile::link(elsewhere, folder));
        } else {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(c.mode)), 0);
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.owner, c.owner), 0);
        }
        InstanceLock lock;
        QString error;
        EXPECT_EQ(lock.acquire(InstanceLock::lockPathFor(folder + QStringLiteral("/agent.socket")), &error),
            InstanceLock::Result::Failed)
            << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << c.name << ": " << error.toStdString();
        EXPECT_EQ(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
            << c.name;
    }
    EXPECT_EQ(
        QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

} // namespace
} // namespace qv
