#include "platform/FileLock.h"
#include "support/TestSupport.h"
#include "upload/QAgentUpload.h"
#include "upload/UploadFixtures.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test::upload;

namespace {

class ProgressFile : public ::testing::Test
{
protected:
    ProgressFile()
        : upload(nullptr, {}, upload::SharedContainer(Settings()), clock)
    {
        upload.userID = QStringLiteral("u1");
        upload.meetingID = QStringLiteral("m1");
    }
    QString progressFile() const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadProgress/u1+m1"));
    }
    QString lockFile() const { return home.file(QStringLiteral("data/com.quorvandel/UploadProgress/.lock")); }

    qv::test::ScratchHome home;
    qv::test::ManualClock clock;
    QAgentUpload upload;
};

QVariantMap record(qint64 sequence, float done)
{
    return {{QAgentUploadUUIDKey, QStringLiteral("m1")}, {QAgentUploadProgressPercentDoneKey, done},
        {QAgentUploadProgressTimeLeftKey, quint64(12)},
        {QAgentUploadProgressSpaceLeftKey, QStringLiteral("1 GB of 2 GB")},
        {QStringLiteral("sequence"), sequence},
        {QStringLiteral("padding"), QString(65536, QLatin1Char('x'))}};
}

} // namespace

TEST_F(ProgressFile, ReplacesTheRecordNamedByTheJobKey)
{
    upload.writeProgressDictionary(record(1, 0.25F));
    EXPECT_EQ(upload.lastProgressWrite, clock.monotonicMs());
    clock.advanceMs(800);
    QVariantMap second = record(2, 0.5F);
    second.insert(QAgentUploadUUIDKey, QStringLiteral("other"));
    upload.writeProgressDictionary(second);
    EXPECT_EQ(upload.lastProgressWrite, clock.monotonicMs());
    const auto stored = plist::readFile(progressFile());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->toMap().value(QStringLiteral("sequence")).toLongLong(), 2);
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("data/com.quorvandel/UploadProgress/other"))));
}

TEST_F(ProgressFile, ARecordWithoutTheJobsIDWritesNothing)
{
    QVariantMap anonymous = record(1, 0.1F);
    anonymous.remove(QAgentUploadUUIDKey);
    upload.writeProgressDictionary(anonymous);
    EXPECT_FALSE(upload.lastProgressWrite);
    EXPECT_FALSE(QFile::exists(progressFile()));
}

TEST_F(ProgressFile, AReaderHoldingTheLockKeepsTheOldRecord)
{
    upload.writeProgressDictionary(record(1, 0.1F));
    {
        const auto reader = FileLock::acquire(lockFile(), FileLock::Mode::Shared);
        ASSERT_TRUE(reader);
        qv::test::LogCapture log;
        clock.advanceMs(1000);
        upload.writeProgressDictionary(record(2, 0.2F));
        // The write gave up waiting: nothing written, nothing logged, and the pace goes on.
        EXPECT_EQ(upload.lastProgressWrite, clock.monotonicMs());
        EXPECT_TRUE(log.lines().filter(QStringLiteral("writeProgressDictionary")).isEmpty());
    }
    EXPECT_EQ(plist::readFile(progressFile())->toMap().value(QStringLiteral("sequence")).toLongLong(), 1);
    upload.writeProgressDictionary(record(3, 0.3F));
    EXPECT_EQ(plist::readFile(progressFile())->toMap().value(QStringLiteral("sequence")).toLongLong(), 3);
}

TEST_F(ProgressFile, AReaderUnderTheSharedLockSeesWholeRecordsOnly)
{
    upload.writeProgressDictionary(record(0, 0.0F));
    const QString stop = home.file(QStringLiteral("stop"));
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(QStringLiteral("python3"),
        {QStringLiteral(QV_TESTS_DIR "/upload/progress_reader.py"), lockFile(), progressFile(), stop});
    ASSERT_TRUE(reader.waitForStarted());
    ASSERT_TRUE(reader.waitForReadyRead(10000));
    ASSERT_EQ(reader.readLine().trimmed(), QByteArray("ready"));

    for (qint64 i = 1; i <= 1000; ++i) {
        upload.writeProgressDictionary(record(i, static_cast<float>(i) / 1000.0F));
    }
    qv::test::writeFile(stop, "");
    ASSERT_TRUE(reader.waitForFinished(30000));
    const QString output = QString::fromUtf8(reader.readAll()).trimmed();
    EXPECT_EQ(reader.exitCode(), 0) << output.toStdString();
    ASSERT_TRUE(output.startsWith(QStringLiteral("records "))) << output.toStdString();
    EXPECT_GT(output.mid(8).toInt(), 10) << "the reader ran alongside the writes";
    EXPECT_EQ(plist::readFile(progressFile())->toMap().value(QStringLiteral("sequence")).toLongLong(), 1000);
}
