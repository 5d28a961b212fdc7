#include "support/TestSupport.h"
#include "upload/MultipartRecords.h"
#include "upload/QAgentUpload.h"
#include "upload/SharedContainer.h"
#include "upload/UploadFixtures.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test::upload;

namespace {

class BookmarkFiles : public ::testing::Test
{
protected:
    std::unique_ptr<QAgentUpload> job(const QVariantList& items, const QString& user = QStringLiteral("u1"),
        const QString& meeting = QStringLiteral("m1"))
    {
        auto made = std::make_unique<QAgentUpload>(nullptr, items, container);
        made->userID = user;
        made->meetingID = meeting;
        return made;
    }
    QString file(const QString& name)
    {
        return qv::test::writeFile(home.file(name), "content of " + name.toUtf8());
    }
    QString bookmarkFile(const QString& jobKey) const
    {
        return home.file(QStringLiteral("data/com.quorvandel/UploadContent/") + jobKey);
    }
    // The paths a bookmark file lists, in order; none when it is no array.
    std::optional<QStringList> listedPaths(const QString& jobKey) const
    {
        const auto stored = plist::readFile(bookmarkFile(jobKey));
        if (!stored || stored->typeId() != QMetaType::QVariantList) {
            return std::nullopt;
        }
        QStringList paths;
        for (const QVariant& entry : stored->toList()) {
            EXPECT_EQ(bookmark::scope(entry.toByteArray()), bookmark::Scope::Security);
            paths << bookmark::resolve(entry.toByteArray()).value_or(QStringLiteral("?"));
        }
        return paths;
    }

    qv::test::ScratchHome home;
    upload::SharedContainer container {Settings()};
};

QVariantMap screenNote()
{
    return {{QAgentUploadSourceScreenNoteIDKey, 1}, {QAgentUploadSourceScreenNoteDataKey, QByteArray("x")}};
}

} // namespace

TEST_F(BookmarkFiles, SavesTheResolvableFileItemsInContentOrder)
{
    const QString a = file(QStringLiteral("a.pdf"));
    const QString b = file(QStringLiteral("b.txt"));
    const QString gone = file(QStringLiteral("gone.txt"));
    const QVariantMap goneItem = fileItem(gone);
    QFile::remove(gone);
    job({fileItem(b), screenNote(), goneItem, fileItem(a)})->saveBookmarkContentToDisk();
    EXPECT_EQ(listedPaths(QStringLiteral("u1+m1")), (QStringList {b, a}));
}

TEST_F(BookmarkFiles, AJobWithoutFilesDeletesTheOldFileAndWritesNone)
{
    job({fileItem(file(QStringLiteral("a.pdf")))})->saveBookmarkContentToDisk();
    ASSERT_TRUE(QFile::exists(bookmarkFile(QStringLiteral("u1+m1"))));
    job({screenNote()})->saveBookmarkContentToDisk();
    EXPECT_FALSE(QFile::exists(bookmarkFile(QStringLiteral("u1+m1"))));
}

TEST_F(BookmarkFiles, RemovalMatchesTheExactPathOnly)
{
    const QString a = file(QStringLiteral("a.pdf"));
    const QString b = file(QStringLiteral("b.pdf"));
    auto upload = job({fileItem(a), fileItem(b)});
    upload->saveBookmarkContentToDisk();

    qv::test::LogCapture log;
    for (const QString& near :
        {home.file(QStringLiteral("A.pdf")), a + QLatin1Char('/'), QStringLiteral("/tmp/x.jpg")}) {
        log.clear();
        upload->removeDiskContentForPath(near);
        EXPECT_TRUE(log.contains(QStringLiteral("AGENT: removeDiskContentForPath not found")))
            << near.toStdString();
        EXPECT_EQ(listedPaths(QStringLiteral("u1+m1")), (QStringList {a, b}));
    }

    upload->removeDiskContentForPath(b);
    EXPECT_EQ(listedPaths(QStringLiteral("u1+m1")), (QStringList {a}));
    upload->removeDiskContentForPath(a);
    EXPECT_EQ(listedPaths(QStringLiteral("u1+m1")), QStringList());
    EXPECT_FALSE(QAgentUpload::pendingBookmarkUploads(container).contains(QStringLiteral("u1+m1")));

    upload->removeBookmarkContent();
    EXPECT_FALSE(QFile::exists(bookmarkFile(QStringLiteral("u1+m1"))));
    log.clear();
    upload->removeDiskContentForPath(a);
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: removeDiskContentForPath not found")));
}

TEST_F(BookmarkFiles, PendingUploadsCollectEveryJobKey)
{
    const QString one = file(QStringLiteral("one.pdf"));
    const QString two = file(QStringLiteral("two.pdf"));
    const QString three = file(QStringLiteral("three.pdf"));
    job({fileItem(one)}, QStringLiteral("u1"), QStringLiteral("m1"))->saveBookmarkContentToDisk();
    job({fileItem(two), fileItem(three)}, QStringLiteral("u2"), QStringLiteral("m2"))
        ->saveBookmarkContentToDisk();
    const QString stray
        = qv::test::writeFile(bookmarkFile(QStringLiteral("notes.txt")), "not a property list");

    qv::test::LogCapture log;
    const QVariantMap pending = QAgentUpload::pendingBookmarkUploads(container);
    EXPECT_EQ(pending.keys(), (QStringList {QStringLiteral("u1+m1"), QStringLiteral("u2+m2")}));
    auto pathsOf = [&](const QString& jobKey) {
        QStringList paths;
        for (const QVariant& value : pending.value(jobKey).toList()) {
            const QVariantMap item = value.toMap();
            EXPECT_EQ(item.keys(), QStringList {QAgentUploadSourceBookmarkKey});
            const QByteArray data = item.value(QAgentUploadSourceBookmarkKey).toByteArray();
            EXPECT_EQ(bookmark::scope(data), bookmark::Scope::Plain);
            paths << bookmark::resolve(data).value_or(QString());
        }
        return paths;
    };
    EXPECT_EQ(pathsOf(QStringLiteral("u1+m1")), QStringList {one});
    EXPECT_EQ(pathsOf(QStringLiteral("u2+m2")), (QStringList {two, three}));

    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: pendingBookmarkUploads URL:file://") + stray));
    EXPECT_TRUE(log.contains(
        QStringLiteral("AGENT: found pending bookmark; userAndMeetingID:notes.txt; bookmarks:(null)")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("AGENT: found pending bookmark; userAndMeetingID:u2+m2; bookmarks:(")));
    EXPECT_EQ(log.lines().filter(QStringLiteral("AGENT: will upload pendingBookmarkUploads")).size(), 1);

    // Files that have gone since give nothing, and then no "will upload".
    for (const QString& path : {one, two, three}) {
        QFile::remove(path);
    }
    log.clear();
    EXPECT_TRUE(QAgentUpload::pendingBookmarkUploads(container).isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("AGENT: will upload pendingBookmarkUploads")));
}

TEST_F(BookmarkFiles, WithoutAGroupThereIsNoLocation)
{
    Settings noGroup;
    noGroup.set(QStringLiteral("app.application_group"), QString());
    const upload::SharedContainer none(noGroup);
    EXPECT_FALSE(none.applicationGroupIdentifier());
    EXPECT_FALSE(none.uploadContentURL());
    EXPECT_FALSE(none.uploadContentURLForUUID(QStringLiteral("u1+m1")));
    EXPECT_FALSE(none.progressURLForUUID(QStringLiteral("u1+m1")));
    EXPECT_EQ(container.applicationGroupIdentifier(), QStringLiteral("com.quorvandel"));

    QAgentUpload upload(nullptr, {fileItem(file(QStringLiteral("a.pdf")))}, none);
    upload.userID = QStringLiteral("u1");
    upload.meetingID = QStringLiteral("m1");
    const auto before = filesBelow(home.path());
    qv::test::LogCapture log;
    upload.saveBookmarkContentToDisk();
    upload.removeDiskContentForPath(home.file(QStringLiteral("a.pdf")));
    upload.writeProgressDictionary({{QAgentUploadUUIDKey, QStringLiteral("m1")}});
    EXPECT_TRUE(upload.lastProgressWrite);
    EXPECT_TRUE(QAgentUpload::pendingBookmarkUploads(none).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: saveBookmarkContentToDisk failed")));
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: removeDiskContentForPath not found")));
    EXPECT_EQ(filesBelow(home.path()), before);
}

TEST_F(BookmarkFiles, RefusedIDsMakeNoFileAnywhere)
{
    const QString a = file(QStringLiteral("a.jpg"));
    ASSERT_TRUE(savePicture(quadrantImage(16), a));
    const QVariantMap note = screenNote();
    for (const QString& id :
        {QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral("u+1"), QString()}) {
        for (const bool asUser : {true, false}) {
            auto upload = job(
                {fileItem(a), note}, asUser ? id : QStringLiteral("u1"), asUser ? QStringLiteral("m1") : id);
            const auto before = filesBelow(home.path());
            upload->saveBookmarkContentToDisk();
            upload->writeProgressDictionary({{QAgentUploadUUIDKey, id}});
            upload->removeDiskContentForPath(a);
            EXPECT_FALSE(upload->parseContent(fileItem(a)));
            EXPECT_FALSE(upload->parseContent(note));
            upload->removeBookmarkContent();
            EXPECT_EQ(filesBelow(home.path()), before) << id.toStdString();
        }
    }
}

namespace {

// The multipart record as the file holds it, for one upload of a file of three parts.
QVariantMap recordedUpload()
{
    constexpr qint64 kPart = 5 << 20;
    return {{QStringLiteral("path"), QStringLiteral("/home/u/recording.mov")},
        {QStringLiteral("key"), QStringLiteral("users/u1/meetings/m1/files/F1/N1.mov")},
        {QStringLiteral("uploadId"), QStringLiteral("2~abc_DEF-123")},
        {QStringLiteral("fileSize"), 2 * kPart + 7}, {QStringLiteral("modified"), qint64(1700000000000)},
        {QStringLiteral("device"), qint64(2049)}, {QStringLiteral("inode"), qint64(-5)},
        {QStringLiteral("modifiedNs"), qint64(1700000000000123456)},
        {QStringLiteral("changedNs"), qint64(1700000000100123456)}, {QStringLiteral("partSize"), kPart},
        {QStringLiteral("parts"),
            QVariantList {
                QVariantMap {{QStringLiteral("number"), 1},
                    {QStringLiteral("etag"), QStringLiteral("\"9b2cf535f27731c974343645a3985328\"")},
                    {QStringLiteral("size"), kPart}},
                QVariantMap {{QStringLiteral("number"), 3},
                    {QStringLiteral("etag"), QStringLiteral("9b2c-1")}, {QStringLiteral("size"), 7}}}}};
}

} // namespace

// What the file says is checked field by field: an upload out of bounds is
// not continued, and it is aborted only when its id is usable; a file that
// names another job or an object outside the job's meeting is refused whole,
// so that no record steers the Agent to an object of someone else.
TEST_F(BookmarkFiles, AMultipartRecordIsContinuedOnlyWhenEveryFieldIsInBounds)
{
    const QString location = home.file(QStringLiteral("data/com.quorvandel/UploadParts/u1+m1"));
    const upload::MultipartRecords records(container, QStringLiteral("u1+m1"));
    enum Outcome { Usable, AbortOnly, Ignored, Refused };
    const auto set = [](const QString& field, const QVariant& value) {
        return [=](QVariantMap& r) { r[field] = value; };
    };
    const auto setPart = [](int index, const QString& field, const QVariant& value) {
        return [=](QVariantMap& r) {
            QVariantList parts = r[QStringLiteral("parts")].toList();
            QVariantMap part = parts[index].toMap();
            part[field] = value;
            parts[index] = part;
            r[QStringLiteral("parts")] = parts;
        };
    };
    struct Case
    {
        const char* name;
        std::function<void(QVariantMap&)> change;
        Outcome outcome;
    };
    const Case cases[] = {
        {"as written", [](QVariantMap&) {}, Usable},
        {"a part of the wrong size", setPart(0, QStringLiteral("size"), 100), AbortOnly},
        {"the last part of a full size", setPart(1, QStringLiteral("size"), 5 << 20), AbortOnly},
        {"part number 0", setPart(0, QStringLiteral("number"), 0), AbortOnly},
        {"a part number beyond the file", setPart(1, QStringLiteral("number"), 4), AbortOnly},
        {"one number twice", setPart(1, QStringLiteral("number"), 1), AbortOnly},
        {"an ETag with a line break", setPart(0, QStringLiteral("etag"), QStringLiteral("\"a\nb\"")),
            AbortOnly},
        {"an ETag of 200 characters", setPart(0, QStringLiteral("etag"), QString(200, QLatin1Char('a'))),
            AbortOnly},
        {"an ETag that is data", setPart(0, QStringLiteral("etag"), QByteArray("abc")), AbortOnly},
        {"a part size under the minimum", set(QStringLiteral("partSize"), 1024), AbortOnly},
        {"a part size that would need over 10,000 parts",
            set(QStringLiteral("fileSize"), qint64(5 << 20) * 10001), AbortOnly},
        {"a negative file size", set(QStringLiteral("fileSize"), -1), AbortOnly},
        {"a file size that is text", set(QStringLiteral("fileSize"), QStringLiteral("10")), AbortOnly},
        {"no modification time", [](QVariantMap& r) { r.remove(QStringLiteral("modified")); }, AbortOnly},
        // A record of an Agent that kept no identity: its file may have been
        // rewritten to the same size and modification time since.
        {"no identity",
            [](QVariantMap& r) {
                for (const char* field : {"device", "inode", "modifiedNs", "changedNs"}) {
                    r.remove(QLatin1String(field));
                }
            },
            AbortOnly},
        {"no change time", [](QVariantMap& r) { r.remove(QStringLiteral("changedNs")); }, AbortOnly},
        {"an inode that is text", set(QStringLiteral("inode"), QStringLiteral("12")), AbortOnly},
        {"a relative path", set(QStringLiteral("path"), QStringLiteral("recording.mov")), AbortOnly},
        {"parts that are no list", set(QStringLiteral("parts"), QStringLiteral("1,2")), AbortOnly},
        {"an upload id with a space", set(QStringLiteral("uploadId"), QStringLiteral("2~a b")), Ignored},
        {"an empty upload id", set(QStringLiteral("uploadId"), QString()), Ignored},
        {"a key of another user",
            set(QStringLiteral("key"), QStringLiteral("users/u2/meetings/m1/files/F/N")), Refused},
        {"a key of another meeting",
            set(QStringLiteral("key"), QStringLiteral("users/u1/meetings/m2/files/F/N")), Refused},
        {"a key that climbs", set(QStringLiteral("key"), QStringLiteral("users/u1/meetings/m1/files/../N")),
            Refused},
        {"a key whose name is a step up",
            set(QStringLiteral("key"), QStringLiteral("users/u1/meetings/m1/files/F/..")), Refused},
        {"a key one folder deeper",
            set(QStringLiteral("key"), QStringLiteral("users/u1/meetings/m1/files/F/G/N")), Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap entry = recordedUpload();
        c.change(entry);
        qv::test::writeFile(location,
            *plist::serialize(
                QVariantMap {{QStringLiteral("uploads"), QVariantList {entry}}}, plist::Format::Xml));
        const upload::MultipartRecords::Contents contents = records.read();
        EXPECT_EQ(contents.usable.size(), c.outcome == Usable ? 1U : 0U);
        EXPECT_EQ(contents.abortOnly.size(), c.outcome == AbortOnly ? 1U : 0U);
        EXPECT_EQ(contents.refusal.isEmpty(), c.outcome != Refused);
        if (c.outcome == Usable) {
            const upload::MultipartRecord& read = contents.usable.front();
            EXPECT_EQ(read.state.uploadId, QStringLiteral("2~abc_DEF-123"));
            ASSERT_EQ(read.state.parts.size(), 2U);
            EXPECT_EQ(read.state.parts[1], (storage::StoredPart {3, "9b2c-1", 7}));
            // An inode of 2^64 - 5 goes through the signed integer as its bit pattern.
            const FileIdentity identity {
                2049, quint64(-5), 2 * (5 << 20) + 7, 1700000000000123456, 1700000000100123456};
            EXPECT_EQ(read.identity, identity);
            EXPECT_EQ(read.state.file, identity);
        }
    }

    // Files that are no record, and one of more uploads than a job has.
    for (const QByteArray& bytes :
        {QByteArray("not a plist"), *plist::serialize(QVariantList {recordedUpload()}, plist::Format::Xml),
            *plist::serialize(
                QVariantMap {{QStringLiteral("uploads"), QStringLiteral("x")}}, plist::Format::Xml)}) {
        qv::test::writeFile(location, bytes);
        EXPECT_TRUE(records.read().usable.empty());
    }
    QVariantList many;
    for (int i = 0; i < 100; ++i) {
        QVariantMap entry = recordedUpload();
        entry[QStringLiteral("uploadId")] = QStringLiteral("id%1").arg(i);
        many << entry;
    }
    qv::test::writeFile(
        location, *plist::serialize(QVariantMap {{QStringLiteral("uploads"), many}}, plist::Format::Xml));
    EXPECT_FALSE(records.read().refusal.isEmpty()) << "more uploads than a job has";

    // The job the file names must be the one of its name; a file of an
    // earlier Agent names none.
    const struct
    {
        QVariant jobKey;
        bool refused;
    } named[] = {{QStringLiteral("u1+m1"), false}, {QVariant(), false}, {QStringLiteral("u2+m1"), true},
        {QStringLiteral("u1+m2"), true}, {QByteArray("u1+m1"), true}};
    for (const auto& n : named) {
        SCOPED_TRACE(n.jobKey.toString().toStdString());
        QVariantMap file {{QStringLiteral("uploads"), QVariantList {recordedUpload()}}};
        if (n.jobKey.isValid()) {
            file.insert(QStringLiteral("jobKey"), n.jobKey);
        }
        qv::test::writeFile(location, *plist::serialize(file, plist::Format::Xml));
        const upload::MultipartRecords::Contents contents = records.read();
        EXPECT_EQ(contents.usable.size(), n.refused ? 0U : 1U);
        EXPECT_EQ(contents.refusal.isEmpty(), !n.refused);
    }

    // Saving replaces the upload of the same file; the file goes with its last upload.
    QFile::remove(location);
    const FileIdentity identity {1, 2, 6 << 20, 5000000, 6000000};
    upload::MultipartRecord record {QStringLiteral("/a"), QStringLiteral("users/u1/meetings/m1/files/F/a"),
        6 << 20, 5, {QStringLiteral("id1"), 5 << 20, {}, identity}, identity};
    records.save(record);
    record.state.uploadId = QStringLiteral("id2");
    records.save(record);
    ASSERT_EQ(records.read().usable.size(), 1U);
    EXPECT_EQ(records.read().usable.front().state.uploadId, QStringLiteral("id2"));
    EXPECT_EQ(records.read().usable.front().identity, identity);
    EXPECT_EQ(plist::readFile(location)->toMap().value(QStringLiteral("jobKey")),
        QVariant(QStringLiteral("u1+m1")));
    records.remove(QStringLiteral("id1"));
    EXPECT_TRUE(QFile::exists(location));
    records.remove(QStringLiteral("id2"));
    EXPECT_FALSE(QFile::exists(location));
}
