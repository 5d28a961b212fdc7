#include "foundation/ReadOnlyFile.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qv::test {
namespace {

// What each origin opens: a file the main app or a setting names may be a
// link to a file, one of the Agent's own files may not; neither is ever a
// FIFO, a device or a folder, and the answer comes at once, without blocking.
TEST(ReadOnlyFile, WhatEachOriginOpens)
{
    ScratchHome home;
    const QString target = writeFile(home.file(QStringLiteral("target")), "the target's text");
    const QString path = home.file(QStringLiteral("named"));
    const struct
    {
        const char* name;
        std::function<void()> make;
        bool named; // opened as FileOrigin::Named
        bool own; // opened as FileOrigin::Own
    } cases[] = {
        {"a file", [&] { writeFile(path, "the target's text"); }, true, true},
        {"a link to a file", [&] { QFile::link(target, path); }, true, false},
        {"a hard link to a file",
            [&] { ::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()); }, true,
            false},
        {"a FIFO", [&] { ::mkfifo(QFile::encodeName(path).constData(), 0600); }, false, false},
        {"a link to a FIFO",
            [&] {
                const QString fifo = home.file(QStringLiteral("fifo"));
                ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
                QFile::link(fifo, path);
            },
            false, false},
        {"a link to a device", [&] { QFile::link(QStringLiteral("/dev/zero"), path); }, false, false},
        {"a folder", [&] { QDir().mkpath(path); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir().rmdir(path);
        c.make();
        for (const auto& [origin, opens] :
            {std::pair {FileOrigin::Named, c.named}, {FileOrigin::Own, c.own}}) {
            SCOPED_TRACE(origin == FileOrigin::Named ? "named" : "own");
            const ReadOnlyFile file = openReadOnly(path, origin);
            ASSERT_EQ(file.isOpen(), opens) << file.problem.toStdString();
            if (!opens) {
                EXPECT_FALSE(file.problem.isEmpty());
                EXPECT_FALSE(file.isMissing());
                continue;
            }
            // Blocking again, and the file's own bytes through the descriptor.
            EXPECT_EQ(::fcntl(file.descriptor.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(file.status.st_size, 17);
            EXPECT_EQ(readUpTo(file.descriptor.get(), 1024), QByteArray("the target's text"));
        }
    }
    const ReadOnlyFile missing = openReadOnly(home.file(QStringLiteral("nothing/here")), FileOrigin::Named);
    EXPECT_TRUE(missing.isMissing());
    EXPECT_EQ(missing.error, ENOENT);
}

// A read stops at the limit and says whether it reached the end.
TEST(ReadOnlyFile, ReadsStopAtTheLimit)
{
    ScratchHome home;
    const ReadOnlyFile file
        = openReadOnly(writeFile(home.file(QStringLiteral("f")), "0123456789"), FileOrigin::Own);
    ASSERT_TRUE(file.isOpen());
    bool complete = true;
    EXPECT_EQ(readUpTo(file.descriptor.get(), 4, 10, &complete), QByteArray("0123"));
    EXPECT_FALSE(complete);
    ASSERT_EQ(::lseek(file.descriptor.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(readUpTo(file.descriptor.get(), 10, 0, &complete), QByteArray("0123456789"));
    EXPECT_TRUE(complete);
}

} // namespace
} // namespace qv::test
