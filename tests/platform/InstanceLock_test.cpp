#include "platform/InstanceLock.h"
#include "support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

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

} // namespace
} // namespace qv
