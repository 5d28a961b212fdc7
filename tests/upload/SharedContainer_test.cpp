#include "support/TestSupport.h"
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
