#include "platform/TemporaryFolders.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using tempfolders::HeldFolder;

// Every name below a folder, relative to it, sorted; links are not followed.
QStringList namesBelow(const QString& root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        names << QDir(root).relativeFilePath(it.next());
    }
    names.sort();
    return names;
}

// A tree deeper than the limit, and links to a folder and a file outside:
// the links go as links, what they lead to stays, and nothing below the
// depth or beyond the count of names is touched.
TEST(TemporaryFolders, ARemovalStaysWithinItsLimitsAndFollowsNoLink)
{
    ScratchHome home;
    const QString outside = home.file(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/inner/kept.txt"), "kept");
    const QString root = home.file(QStringLiteral("tree"));
    writeFile(root + QStringLiteral("/a/b/c/deep.txt"), "deep");
    writeFile(root + QStringLiteral("/a/shallow.txt"), "shallow");
    writeFile(root + QStringLiteral("/top.txt"), "top");
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/a/folder-link")));
    ASSERT_TRUE(
        QFile::link(outside + QStringLiteral("/inner/kept.txt"), root + QStringLiteral("/file-link")));

    const tempfolders::Removal shallow = tempfolders::removeTree(root, {2, 100});
    EXPECT_FALSE(shallow.whole);
    EXPECT_EQ(shallow.removed, 4) << "top.txt, file-link, a/shallow.txt, a/folder-link";
    EXPECT_EQ(namesBelow(root), (QStringList {"a", "a/b", "a/b/c", "a/b/c/deep.txt"}));
    EXPECT_EQ(namesBelow(outside), (QStringList {"inner", "inner/kept.txt"}));

    const tempfolders::Removal deep = tempfolders::removeTree(root, {4, 100});
    EXPECT_TRUE(deep.whole);
    EXPECT_FALSE(QFileInfo::exists(root));

    // Fifty files, ten names a removal: five removals take them all.
    for (int i = 0; i < 50; ++i) {
        writeFile(root + QStringLiteral("/f%1").arg(i), "x");
    }
    for (int pass = 1; pass <= 5; ++pass) {
        const tempfolders::Removal some = tempfolders::removeTree(root, {1, 10});
        EXPECT_EQ(some.removed, pass < 5 ? 10 : 11) << pass; // the last takes the folder too
        EXPECT_EQ(some.whole, pass == 5) << pass;
    }
    EXPECT_FALSE(QFileInfo::exists(root));

    // A link in the place of the folder itself is left as it is.
    ASSERT_TRUE(QFile::link(outside, root));
    EXPECT_FALSE(tempfolders::removeTree(root).whole);
    EXPECT_TRUE(QFileInfo(root).isSymLink());
    EXPECT_EQ(namesBelow(outside), (QStringList {"inner", "inner/kept.txt"}));
}

// The folders of processes that run, this one's and another's, stay with
// what they hold; a folder nobody holds goes, and so does what else was
// put there (a file, a link, whose target stays).
TEST(TemporaryFolders, AFolderARunningProcessHoldsStaysAndWhatNoneHoldsGoes)
{
    ScratchHome home;
    const QString area = home.file(QStringLiteral("area"));
    ASSERT_TRUE(QDir().mkpath(area));
    const QString outside = writeFile(home.file(QStringLiteral("outside.txt")), "kept");

    std::optional<HeldFolder> own = HeldFolder::make(area);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isInPlace());
    EXPECT_TRUE(own->path().startsWith(area + QLatin1Char('/')));
    writeFile(own->path() + QStringLiteral("/entry/own.png"), "own");

    // Another process holds a folder too, with flock(1) on it.
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    const QString others = area + QStringLiteral("/another-process");
    writeFile(others + QStringLiteral("/entry/theirs.png"), "theirs");
    QProcess holder;
    if (!flock.isEmpty()) {
        holder.start(flock, {others, QStringLiteral("-c"), QStringLiteral("echo held; exec cat")});
        ASSERT_TRUE(holder.waitForReadyRead(5000));
    }

    writeFile(area + QStringLiteral("/ended-run/entry/left.png"), "left");
    ASSERT_TRUE(QDir().mkpath(area + QStringLiteral("/ended-empty-run")));
    writeFile(area + QStringLiteral("/stray.txt"), "stray");
    ASSERT_TRUE(QFile::link(outside, area + QStringLiteral("/link")));
    ASSERT_TRUE(QFile::link(outside, area + QStringLiteral("/ended-run/entry/link")));

    const tempfolders::Removal swept = tempfolders::removeUnheld(area);
    EXPECT_TRUE(swept.whole);
    QStringList kept {QFileInfo(own->path()).fileName(), QFileInfo(own->path()).fileName() + "/entry",
        QFileInfo(own->path()).fileName() + "/entry/own.png"};
    if (!flock.isEmpty()) {
        kept << "another-process"
             << "another-process/entry"
             << "another-process/entry/theirs.png";
    }
    kept.sort();
    EXPECT_EQ(namesBelow(area), kept);
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_TRUE(own->isInPlace());

    // Once they let go, their folders go too.
    own.reset();
    if (!flock.isEmpty()) {
        holder.closeWriteChannel();
        ASSERT_TRUE(holder.waitForFinished(5000));
    }
    tempfolders::removeUnheld(area);
    EXPECT_EQ(namesBelow(area), QStringList());

    // More ended runs than a sweep may look at names: each sweep removes
    // whole runs as far as it looks, and the next ones go on from there.
    for (int run = 0; run < 20; ++run) {
        writeFile(area + QStringLiteral("/run%1/entry/left.png").arg(run), "left");
    }
    const tempfolders::Removal first = tempfolders::removeUnheld(area, {3, 10});
    EXPECT_FALSE(first.whole);
    EXPECT_EQ(first.removed, 9) << "three runs of three names each";
    EXPECT_EQ(QDir(area).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 17);
    int sweeps = 1;
    for (bool whole = false; !whole && sweeps < 10; ++sweeps) {
        whole = tempfolders::removeUnheld(area, {3, 10}).whole;
    }
    EXPECT_EQ(namesBelow(area), QStringList());
    EXPECT_EQ(sweeps, 7) << "three runs a sweep, the last two in the seventh";
}

} // namespace
} // namespace qv::test
