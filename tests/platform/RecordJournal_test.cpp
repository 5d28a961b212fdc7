#include "platform/RecordJournal.h"
#include "support/StoredEvents.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

namespace qv::test {
namespace {

constexpr qint64 kLimit = 1024 * 1024;

QVariantMap record(int i)
{
    return {{QStringLiteral("event"), QStringLiteral("e%1").arg(i)}, {QStringLiteral("index"), qint64(i)}};
}

QStringList eventsOf(const QList<QVariantMap>& records)
{
    QStringList events;
    for (const QVariantMap& r : records) {
        events << r.value(QStringLiteral("event")).toString();
    }
    return events;
}

QStringList eventRange(int from, int to)
{
    QStringList events;
    for (int i = from; i < to; ++i) {
        events << QStringLiteral("e%1").arg(i);
    }
    return events;
}

void appendBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(bytes);
}

} // namespace

// What a crash, a full disk or a stranger leaves at the end of the journal is
// dropped, and never a whole record before it; the next append cuts it off,
// so the record it adds is read back after the kept ones.
TEST(RecordJournal, ADamagedTailIsDroppedAndTheRecordsBeforeItKept)
{
    ScratchHome home;
    const QString path = home.file(QStringLiteral("journal"));
    const QByteArray frame = [&] {
        RecordJournal single(home.file(QStringLiteral("single")), kLimit);
        EXPECT_TRUE(single.append(record(9)));
        return readFile(home.file(QStringLiteral("single"))).mid(4);
    }();
    const struct
    {
        const char* name;
        std::function<void()> damage;
        QStringList kept;
    } cases[] = {
        {"a frame cut in its header", [&] { appendBytes(path, frame.left(5)); }, eventRange(0, 3)},
        {"a frame cut in its record", [&] { appendBytes(path, frame.left(frame.size() - 1)); },
            eventRange(0, 3)},
        {"garbage", [&] { appendBytes(path, randomBytes(300)); }, eventRange(0, 3)},
        {"zeros", [&] { appendBytes(path, QByteArray(64, '\0')); }, eventRange(0, 3)},
        {"a length past the end", [&] { appendBytes(path, QByteArray("\x7f\xff\xff\xff\0\0\0\0x", 9)); },
            eventRange(0, 3)},
        {"a changed byte in the last record",
            [&] {
                QByteArray bytes = readFile(path);
                bytes[bytes.size() - 2] = char(bytes[bytes.size() - 2] ^ 0x20);
                writeFile(path, bytes);
            },
            eventRange(0, 2)},
        // Whole frames whose bytes are no dictionary are passed over.
        {"frames of other things",
            [&] {
                appendBytes(
                    path, journalFrame("no property list") + journalFrame("bplist00\x10\x07") + frame);
            },
            eventRange(0, 3) << QStringLiteral("e9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        {
            RecordJournal journal(path, kLimit);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(journal.append(record(i)));
            }
        }
        c.damage();
        RecordJournal journal(path, kLimit);
        const RecordJournal::Contents contents = journal.read(100);
        EXPECT_EQ(eventsOf(contents.records), c.kept);
        ASSERT_TRUE(journal.append(record(7)));
        RecordJournal::Contents again = RecordJournal(path, kLimit).read(100);
        EXPECT_EQ(eventsOf(again.records), QStringList(c.kept) << QStringLiteral("e7"));
        EXPECT_FALSE(again.damaged);
    }
}

// Every bound holds: a file over the limit or without the journal's mark is
// refused (and started anew by the next append), a record over the frame size
// is refused, and only the newest records asked for are parsed.
// A hard link at the journal's path names someone else's file: it is neither
// read as records nor cut short; the journal begins a file of its own there.
TEST(RecordJournal, AHardLinkInItsPlaceIsLeftWholeAndReplaced)
{
    test::ScratchHome home;
    const QString precious = test::writeFile(home.file(QStringLiteral("precious")), QByteArray(5000, 'p'));
    const QString path = home.file(QStringLiteral("journal"));
    ASSERT_EQ(::link(QFile::encodeName(precious).constData(), QFile::encodeName(path).constData()), 0);
    RecordJournal journal(path, kLimit);
    EXPECT_EQ(journal.read(10).records.size(), 0);
    ASSERT_TRUE(journal.append(record(1)));
    EXPECT_EQ(test::readFile(precious), QByteArray(5000, 'p'));
    RecordJournal again(path, kLimit);
    EXPECT_EQ(again.read(10).records.size(), 1);
}

TEST(RecordJournal, ReadsAndWritesStayWithinTheirBounds)
{
    ScratchHome home;
    const QString path = home.file(QStringLiteral("journal"));
    {
        RecordJournal journal(path, kLimit);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(journal.append(record(i)));
        }
        QString error;
        EXPECT_FALSE(journal.append(
            {{QStringLiteral("big"), QByteArray(RecordJournal::kMaxRecordBytes, 'b')}}, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("larger than"))) << error.toStdString();
    }
    RecordJournal journal(path, kLimit);
    const RecordJournal::Contents newest = journal.read(5);
    EXPECT_EQ(eventsOf(newest.records), eventRange(45, 50));
    EXPECT_EQ(journal.frames(), 50);
    EXPECT_FALSE(newest.damaged);

    const struct
    {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"over the limit", QByteArray("QVJ1") + QByteArray(kLimit, '\0')},
        {"no mark", QByteArray("QVJ2") + readFile(path).mid(4)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        writeFile(path, c.bytes);
        RecordJournal stranger(path, kLimit);
        const RecordJournal::Contents contents = stranger.read(100);
        EXPECT_TRUE(contents.records.isEmpty());
        EXPECT_TRUE(contents.damaged);
        ASSERT_TRUE(stranger.append(record(1)));
        EXPECT_EQ(eventsOf(RecordJournal(path, kLimit).read(100).records), eventRange(1, 2));
    }
    // The file is the owner's alone.
    struct stat info
    { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// On a full file system an append fails with the cause and leaves the file as
// it was; once there is room again appends go on after the last whole record.
TEST(RecordJournal, AFullDiskNeverCostsTheRecordsWritten)
{
    ScratchHome home;
    const QString disk = home.file(QStringLiteral("disk"));
    QV_TEST_ON_A_SMALL_TMPFS(disk, 256 * 1024);
    const QString path = disk + QStringLiteral("/journal");
    RecordJournal journal(path, kLimit);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(journal.append(record(i)));
    }
    const QByteArray before = readFile(path);
    fillFileSystem(disk);
    // Larger than what is left of the file's last page: the write is cut short.
    for (qsizetype size : {qsizetype(5000), qsizetype(20000)}) {
        QString error;
        EXPECT_FALSE(journal.append({{QStringLiteral("blob"), randomBytes(size)}}, &error)) << size;
        EXPECT_EQ(error, QStringLiteral("No space left on device")) << size;
        EXPECT_EQ(readFile(path), before) << size;
    }
    QFile::remove(disk + QStringLiteral("/filler"));
    ASSERT_TRUE(journal.append(record(10)));
    EXPECT_EQ(eventsOf(RecordJournal(path, kLimit).read(100).records), eventRange(0, 11));
}

} // namespace qv::test
