/*
 * Drives the SQLite-backed upload ledger against real files in a scratch home, letting one ledger
 * go out of scope and opening the same path again to see what persisted. Jobs are added with their
 * items, items are sent or stored, and the resulting keys, reports and deletions are read back
 * through the ledger's own queries. Between openings the tests may rewrite the file with raw SQL
 * or file operations, so each ledger has to be gone before its file is changed and a new one
 * opened afterwards to meet the change.
 */
#include "support/TestSupport.h"
#include "upload/UploadLedger.h"

#include <QFile>

#include <sqlite3.h>

#include <gtest/gtest.h>

// The upload ledger on its own: what one transaction moves, what a reopened
// ledger still holds, and what it makes of files and rows it did not write.
namespace qv::upload {
namespace {

class UploadLedgerTest : public ::testing::Test
{
protected:
    QString location() const { return home.file(QStringLiteral("UploadLedger/ledger.sqlite3")); }

    // Runs SQL on the ledger's file behind its back, as a damaged or hostile file would have it.
    void tamper(const char* sql) const
    {
        // SQLite creates a missing file here but not a missing folder, so the ledger's folder must
        // already exist. A failed ASSERT leaves only this helper, and the calling test runs on.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(location()).constData(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // The message is allocated by SQLite and freed after it has been printed; on success it is
        // null, which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The number in each bookmark tells items apart later: files(3) gives /f/0 to /f/2 with
    // "bookmark 0" to "bookmark 2".
    static QList<std::pair<QString, QByteArray>> files(int count)
    {
        QList<std::pair<QString, QByteArray>> list;
        for (int i = 0; i < count; ++i) {
            list.append({QStringLiteral("/f/%1").arg(i), QByteArray("bookmark ") + QByteArray::number(i)});
        }
        return list;
    }

    test::ScratchHome home;
};

TEST_F(UploadLedgerTest, ItemsKeepTheirKeysAndMoveToTheirReportsInOneStepAcrossReopening)
{
    // The ids outlive the inner block so that the reopened ledger can be asked for the same rows.
    qint64 jobId = 0;
    QList<qint64> items;
    {
        auto ledger = UploadLedger::open(location());
        ASSERT_TRUE(ledger->isDurable());
        const LedgerJob job = ledger->addJob(QStringLiteral("u1"), QStringLiteral("m1"), files(3));
        jobId = job.id;
        for (const LedgerItem& item : job.items) {
            items << item.id;
        }
        const QString key = QStringLiteral("users/u1/meetings/m1/files/A/a.bin");
        // Nothing is recorded for this item yet, so the planned key comes back unchanged and
        // counts as not sent before.
        const SendingKeys first = ledger->beginSending(items[0], key, QString());
        EXPECT_EQ(first.key, key);
        EXPECT_FALSE(first.sentBefore);
        const QVariantMap report {{QStringLiteral("k"), QStringLiteral("v")}};
        const qint64 reportId = ledger->itemStored(jobId, items[1], QStringLiteral("m1"), report);
        EXPECT_GT(reportId, 0);
        // Releasing does not remove the report: it is still listed after the reopening, and is
        // gone once reportDelivered has been called.
        ledger->reportReleased(reportId);
        ledger->beginSending(items[2], QStringLiteral("users/u1/meetings/m1/files/C/c.bin"),
            QStringLiteral("users/u1/meetings/m1/files/C/c_thumb.png"));
    }
    auto ledger = UploadLedger::open(location());
    const auto job = ledger->pendingJob(jobId);
    ASSERT_TRUE(job.has_value());
    ASSERT_EQ(job->items.size(), 2u) << "the stored item left";
    EXPECT_EQ(job->items[0].id, items[0]);
    EXPECT_EQ(job->items[1].id, items[2]);
    // A later attempt gets the keys of the first, whatever it planned.
    const SendingKeys again
        = ledger->beginSending(items[0], QStringLiteral("users/u1/meetings/m1/files/B/other.bin"), QString());
    EXPECT_EQ(again.key, QStringLiteral("users/u1/meetings/m1/files/A/a.bin"));
    EXPECT_TRUE(again.sentBefore);
    const auto reports = ledger->keptReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.value(QStringLiteral("k")), QStringLiteral("v"));
    ledger->reportDelivered(reports[0].id);
    EXPECT_TRUE(ledger->keptReports().empty());
    // Item 1 was stored, so its bookmark left together with it and only 0 and 2 remain.
    EXPECT_EQ(ledger->pendingBookmarks(QStringLiteral("u1"), QStringLiteral("m1")),
        (QList<QByteArray> {"bookmark 0", "bookmark 2"}));

    // A cancel drops the items, and what they may have stored is to be deleted.
    ledger->cancelJobs({jobId}, {QStringLiteral("users/u1/meetings/m1/files/B/b.bin")});
    EXPECT_FALSE(ledger->pendingJob(jobId).has_value());
    EXPECT_FALSE(ledger->hasJobs(QStringLiteral("u1"), QStringLiteral("m1")));
    // Sorted because the order of deletions is not under test. Four keys are due: one recorded for
    // item 0, two for item 2, and the one handed to cancelJobs. B/other.bin is absent because the
    // second attempt got the recorded key instead.
    QStringList deletions = ledger->pendingDeletions();
    deletions.sort();
    EXPECT_EQ(deletions,
        (QStringList {QStringLiteral("users/u1/meetings/m1/files/A/a.bin"),
            QStringLiteral("users/u1/meetings/m1/files/B/b.bin"), QStringLiteral("users/u1/meetings/m1/files/C/c.bin"),
            QStringLiteral("users/u1/meetings/m1/files/C/c_thumb.png")}));
}

TEST_F(UploadLedgerTest, AFileThatIsNoLedgerOfOursIsMovedAsideAndANewOneBegun)
{
    const struct
    {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not a database", [&] { test::writeFile(location(), QByteArray(8192, 'x')); }},
        {"a database of another layout",
            [&] {
                QFile::remove(location());
                tamper("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)");
            }},
        {"a database cut short", [&] {
             {
                 // The inner block closes the ledger before the file is cut, so SQLite is no
                 // longer writing to it and any write-ahead log has been folded into the main
                 // file.
                 auto ledger = UploadLedger::open(location());
                 // Enough rows to spread over many database pages, so that halving the file takes
                 // real content away.
                 ledger->addJob(QStringLiteral("u1"), QStringLiteral("m1"), files(500));
             }
             QFile file(location());
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.resize(file.size() / 2);
         }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The side files go too, since SQLite could otherwise apply a log left by the previous
        // case to the new file.
        QFile::remove(location());
        QFile::remove(location() + QStringLiteral("-wal"));
        QFile::remove(location() + QStringLiteral("-shm"));
        c.make();
        auto ledger = UploadLedger::open(location());
        ASSERT_TRUE(ledger->isDurable());
        EXPECT_TRUE(QFile::exists(location() + QStringLiteral(".damaged")));
        const LedgerJob job = ledger->addJob(QStringLiteral("u2"), QStringLiteral("m2"), files(2));
        EXPECT_GT(job.id, 0);
        // Exactly one job shows that the new ledger starts empty: the 500-item job of the cut file
        // is not carried over.
        EXPECT_EQ(ledger->pendingJobs().size(), 1u);
    }
}

// Keys read back are outside input: one of another meeting or user, or one
// that steps out of its folder, is never stored to or deleted.
TEST_F(UploadLedgerTest, RecordedKeysOutsideTheJobsMeetingAreNeverUsed)
{
    qint64 item = 0;
    {
        auto ledger = UploadLedger::open(location());
        const LedgerJob job = ledger->addJob(QStringLiteral("u1"), QStringLiteral("m1"), files(1));
        item = job.items[0].id;
        ledger->addJob(QStringLiteral("u1"), QStringLiteral("m2"), files(1));
    }
    const QString planned = QStringLiteral("users/u1/meetings/m1/files/P/p.bin");
    // The first two keys name another user or meeting. The third and fourth begin with the right
    // prefix, but one climbs out through ".." and the other has a folder too many, so a prefix
    // comparison alone would accept both. The last is an absolute path.
    for (const char* hostile : {"users/u2/meetings/m1/files/A/a.bin", "users/u1/meetings/m9/files/A/a.bin",
             "users/u1/meetings/m1/files/../../../u2/x", "users/u1/meetings/m1/files/A/B/c.bin", "/etc/passwd"}) {
        SCOPED_TRACE(hostile);
        // Marking the row as sending makes the key look like that of an earlier attempt, which
        // would normally win over the planned one.
        tamper(QStringLiteral("UPDATE items SET key = '%1', sending = 1 WHERE id = %2")
                   .arg(QLatin1String(hostile))
                   .arg(item)
                   .toUtf8()
                   .constData());
        tamper(QStringLiteral("INSERT OR REPLACE INTO deletions(key, owner, added) VALUES('%1', 'u1+m1', 0)")
                   .arg(QLatin1String(hostile))
                   .toUtf8()
                   .constData());
        // Opened after both changes and closed at the end of each pass, before the next key is
        // written into the same row.
        auto ledger = UploadLedger::open(location());
        EXPECT_EQ(ledger->beginSending(item, planned, QString()).key, planned);
        EXPECT_TRUE(ledger->pendingDeletions().isEmpty());
    }
}

} // namespace
} // namespace qv::upload
