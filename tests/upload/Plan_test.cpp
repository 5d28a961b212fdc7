/*
 * Checks how an upload job turns a source item (a bookmarked file, a screen note or a logo) into a
 * plan entry with local paths, object keys and an uploadInfo map. The Plan tests build a job over
 * their items, call parseContent and match the resulting paths against UUID patterns, reading the
 * written temporaries back from disk. They share a fixture that supplies a scratch home and the
 * job builder. The remaining tests need no job: they feed plain strings to the functions that
 * build key names and to those that accept or refuse identifiers.
 */
#include "support/TestSupport.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "upload/QAgentUpload.h"
#include "upload/UploadFixtures.h"
#include "upload/UploadTemporaries.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test::upload;

namespace {

class Plan : public ::testing::Test
{
protected:
    // A job for u1/m7 over the given items, its thumbnails made as the Agent makes them.
    std::unique_ptr<QAgentUpload> job(const QVariantList& items)
    {
        // The constructor takes the items but not the IDs, so both are set afterwards and must be
        // in place before parseContent builds keys from them. A test that needs other IDs
        // overwrites them on the returned job.
        auto made = std::make_unique<QAgentUpload>(nullptr, items, upload::SharedContainer(Settings()));
        made->userID = QStringLiteral("u1");
        made->meetingID = QStringLiteral("m7");
        return made;
    }
    QString picture(const QString& name)
    {
        const QString path = home.file(name);
        // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in
        // a function that returns a QString.
        EXPECT_TRUE(savePicture(bandedImage(64, 32, 8, Qt::red, Qt::green), path));
        return path;
    }
    // <area>/<this run's folder>/<the entry's folder>
    QString entryFolderPattern() const
    {
        // Escaping keeps characters of the real path, such as dots, from acting as regex syntax.
        // Only the second UUID is in parentheses, so the entry's folder is group 1 for callers,
        // and a group they add after this pattern is number 2.
        return QStringLiteral("%1/%2/(%2)").arg(QRegularExpression::escape(upload::temporariesArea()), kUuid);
    }

    // GoogleTest builds a new fixture object for each test, so a test starts with its own
    // ScratchHome.
    qv::test::ScratchHome home;
};

QVariantMap infoOf(const QVariantMap& entry)
{
    // An entry with no uploadInfo gives an empty map here, not a failure.
    return entry.value(plan::uploadInfo).toMap();
}

} // namespace

TEST_F(Plan, FileWithThumbnailGetsTwoObjectsInFoldersOfTheirOwn)
{
    const QString source = picture(QStringLiteral("Team Photo.jpg"));
    const QVariantMap item = fileItem(source);
    auto upload = job({item});
    // The thumbnail is already there, keyed by source path, before parseContent runs: planning
    // writes out bytes the job made earlier.
    ASSERT_TRUE(upload->contentThumbnails.contains(source));

    const auto entry = upload->parseContent(item);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(plan::fromPath).toString(), source);

    // Just the extension of the source name reaches the main key. "Team Photo.jpg" becomes a
    // folder UUID, then a name UUID with ".jpg".
    const QRegularExpression mainKey(
        QStringLiteral("^users/u1/meetings/m7/files/(%1)/(%1)\\.jpg$").arg(kUuid));
    const auto main = mainKey.match(entry->value(plan::toPath).toString());
    ASSERT_TRUE(main.hasMatch()) << entry->value(plan::toPath).toString().toStdString();

    const QString thumbPath = entry->value(plan::thumbPath).toString();
    const QRegularExpression thumbFile(
        QStringLiteral("^%1/Team Photo_thumb\\.png$").arg(entryFolderPattern()));
    const auto folder = thumbFile.match(thumbPath);
    ASSERT_TRUE(folder.hasMatch()) << thumbPath.toStdString();
    // The file on disk must hold exactly the bytes kept in the job.
    EXPECT_EQ(qv::test::readFile(thumbPath), upload->contentThumbnails.value(source));

    const QRegularExpression thumbKey(
        QStringLiteral("^users/u1/meetings/m7/files/(%1)/Team Photo_thumb\\.png$").arg(kUuid));
    const auto thumb = thumbKey.match(entry->value(plan::toThumbPath).toString());
    ASSERT_TRUE(thumb.hasMatch()) << entry->value(plan::toThumbPath).toString().toStdString();

    // A set drops duplicates, so sharing any UUID between the main object's folder, its name, the
    // entry's temporary folder and the thumbnail object's folder would give a size below 4.
    const QSet<QString> uuids {main.captured(1), main.captured(2), folder.captured(1), thumb.captured(1)};
    EXPECT_EQ(uuids.size(), 4) << "every UUID is new";

    // The entry and its uploadInfo name the folder of what planning wrote.
    const QString folderPath = QFileInfo(thumbPath).path();
    EXPECT_EQ(entry->value(plan::temporaryFolder).toString(), folderPath);
    const QVariantMap info = infoOf(*entry);
    EXPECT_EQ(info.value(QAgentUploadInfoUploadKey).toMap(), item);
    EXPECT_EQ(info.value(QAgentUploadInfoFromPathKey).toString(), source);
    EXPECT_EQ(info.value(QAgentUploadInfoUploadedCountKey).toULongLong(), 0U);
    EXPECT_EQ(info.value(plan::temporaryFolder).toString(), folderPath);
    // Pins the map to the four values checked above; adding another key to uploadInfo for a file
    // means changing this number.
    EXPECT_EQ(info.size(), 4);
}

TEST_F(Plan, OnlyTheThumbnailsKeyNameIsNormalised)
{
    const QString source = picture(QStringLiteral("Œuvre d'été.png"));
    auto upload = job({fileItem(source)});
    const auto entry = upload->parseContent(fileItem(source));
    ASSERT_TRUE(entry);
    // In the key, "Œ" becomes "OE" and "é" becomes "e", while the space and the apostrophe stay.
    // The local thumbnail file checked next keeps the source spelling, and the main key has no
    // part of the name but its extension.
    EXPECT_TRUE(
        entry->value(plan::toThumbPath).toString().endsWith(QStringLiteral("/OEuvre d'ete_thumb.png")));
    EXPECT_TRUE(entry->value(plan::thumbPath).toString().endsWith(QStringLiteral("/Œuvre d'été_thumb.png")));
    EXPECT_TRUE(entry->value(plan::toPath).toString().endsWith(QStringLiteral(".png")));
}

TEST_F(Plan, FileWithoutThumbnailHasOnePart)
{
    const QString pdf = qv::test::writeFile(home.file(QStringLiteral("Agenda.pdf")), "%PDF-1.4\n");
    auto upload = job({fileItem(pdf)});
    EXPECT_TRUE(upload->contentThumbnails.isEmpty());
    const auto entry = upload->parseContent(fileItem(pdf));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->value(plan::toPath).toString().endsWith(QStringLiteral(".pdf")));
    // The thumbnail fields must be absent, not merely empty, which is why contains is used instead
    // of comparing values.
    EXPECT_FALSE(entry->contains(plan::thumbPath));
    EXPECT_FALSE(entry->contains(plan::toThumbPath));
    EXPECT_FALSE(entry->contains(plan::temporaryFolder)) << "nothing was written for it";
}

TEST_F(Plan, BookmarkWinsOverScreenNote)
{
    const QString pdf = qv::test::writeFile(home.file(QStringLiteral("notes.pdf")), "%PDF-1.4\n");
    QVariantMap item = fileItem(pdf);
    // The item now carries both a bookmark and complete screen note data, so either kind could be
    // planned. The bookmark decides the source path, and the note's ID stays out of uploadInfo.
    item.insert(QAgentUploadSourceScreenNoteIDKey, 42);
    item.insert(QAgentUploadSourceScreenNoteDataKey, QByteArray("jpeg"));
    const auto entry = job({item})->parseContent(item);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(plan::fromPath).toString(), pdf);
    EXPECT_FALSE(infoOf(*entry).contains(QAgentUploadInfoScreenNoteIDKey));
}

TEST_F(Plan, ScreenNoteAndItsThumbnailBecomeTemporaryJpegs)
{
    // These bytes are not real images. They are expected back unchanged from the .jpg files, so
    // planning must store note data as it comes, without decoding it.
    const QVariantMap item {{QAgentUploadSourceScreenNoteIDKey, QStringLiteral("note-3")},
        {QAgentUploadSourceScreenNoteDataKey, QByteArray("picture")},
        {QAgentUploadSourceScreenNoteThumbDataKey, QByteArray("thumb")}};
    // The job is a temporary that is destroyed at the end of this statement, yet the files are
    // read further down. Destroying a job must therefore leave the planned temporaries in place.
    const auto entry = job({item})->parseContent(item);
    ASSERT_TRUE(entry);
    const QRegularExpression tempFile(QStringLiteral("^%1/(%2)\\.jpg$").arg(entryFolderPattern(), kUuid));
    const auto picture = tempFile.match(entry->value(plan::fromPath).toString());
    const auto thumb = tempFile.match(entry->value(plan::thumbPath).toString());
    ASSERT_TRUE(picture.hasMatch());
    ASSERT_TRUE(thumb.hasMatch());
    EXPECT_EQ(picture.captured(1), thumb.captured(1)) << "one folder for the entry";
    EXPECT_EQ(QFileInfo(picture.captured(0)).path(), entry->value(plan::temporaryFolder).toString());
    EXPECT_NE(picture.captured(2), thumb.captured(2));
    EXPECT_EQ(qv::test::readFile(picture.captured(0)), QByteArray("picture"));
    EXPECT_EQ(qv::test::readFile(thumb.captured(0)), QByteArray("thumb"));

    const QRegularExpression noteKey(
        QStringLiteral("^users/u1/meetings/m7/files/(%1)/(%1)\\.jpg$").arg(kUuid));
    const auto mainKey = noteKey.match(entry->value(plan::toPath).toString());
    const auto thumbKey = noteKey.match(entry->value(plan::toThumbPath).toString());
    ASSERT_TRUE(mainKey.hasMatch());
    ASSERT_TRUE(thumbKey.hasMatch());
    // The UUID that names the temporary file is used again as the object's name, so a local file
    // can be paired with its key. The folders in the two keys still differ from each other.
    EXPECT_EQ(mainKey.captured(2), picture.captured(2));
    EXPECT_EQ(thumbKey.captured(2), thumb.captured(2));
    EXPECT_NE(mainKey.captured(1), thumbKey.captured(1));

    const QVariantMap info = infoOf(*entry);
    EXPECT_EQ(info.value(QAgentUploadInfoScreenNoteIDKey), QVariant(QStringLiteral("note-3")));
    EXPECT_EQ(info.value(QAgentUploadInfoFromPathKey).toString(), picture.captured(0));

    QVariantMap withoutThumb = item;
    withoutThumb.remove(QAgentUploadSourceScreenNoteThumbDataKey);
    const auto single = job({withoutThumb})->parseContent(withoutThumb);
    ASSERT_TRUE(single);
    EXPECT_FALSE(single->contains(plan::thumbPath));
}

TEST_F(Plan, LogosOfOneJobShareAFolderAndHighIsMarked)
{
    // The capture has to exist before parseContent runs, since the messages checked at the end are
    // logged during planning.
    qv::test::LogCapture log;
    const QVariantMap low {{QAgentUploadSourceLogoIDKey, 1},
        {QAgentUploadSourceLogoDataKey, QByteArray("low")},
        {QAgentUploadSourcePathKey, QStringLiteral("/app/logo.png")}};
    const QVariantMap high {{QAgentUploadSourceLogoIDKey, 2},
        {QAgentUploadSourceLogoDataKey, QByteArray("high")},
        {QAgentUploadSourcePathKey, QStringLiteral("/app/logo_high.png")}};
    // Both logos go through one job because the shared folder is kept in its meetingLogoFolder,
    // which the first logo fills and the second reuses.
    auto upload = job({low, high});
    const auto first = upload->parseContent(low);
    const auto second = upload->parseContent(high);
    ASSERT_TRUE(first && second);

    // Group 1 is the folder, group 2 the optional "high" and group 3 the file name without that
    // prefix. The name ends in .jpg although the source paths end in .png.
    const QRegularExpression logoKey(
        QStringLiteral("^users/u1/meetingLogos/(%1)/(high)?((%1)\\.jpg)$").arg(kUuid));
    const auto a = logoKey.match(first->value(plan::toPath).toString());
    const auto b = logoKey.match(second->value(plan::toPath).toString());
    ASSERT_TRUE(a.hasMatch() && b.hasMatch());
    EXPECT_EQ(a.captured(1), b.captured(1));
    EXPECT_EQ(upload->meetingLogoFolder, a.captured(1));
    EXPECT_TRUE(a.captured(2).isEmpty());
    EXPECT_EQ(b.captured(2), QStringLiteral("high"));
    // The temporary file never carries the prefix.
    EXPECT_EQ(QFileInfo(second->value(plan::fromPath).toString()).fileName(), b.captured(3));
    EXPECT_EQ(qv::test::readFile(second->value(plan::fromPath).toString()), QByteArray("high"));
    EXPECT_FALSE(first->contains(plan::thumbPath));
    EXPECT_EQ(infoOf(*second).value(QAgentUploadInfoLogoIDKey), QVariant(2));

    // "(null)" is the logged form of a folder that is not set yet; the next check expects the same
    // message with the chosen UUID.
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: meeting logo folder (null)")));
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: meeting logo folder ") + a.captured(1)));
    EXPECT_TRUE(log.contains(QStringLiteral("AGENT: Logo upload: fromPath %1 -- toPath %2")
                                 .arg(second->value(plan::fromPath).toString(), b.captured(0))));

    // Another job for the same meeting gets a folder of its own.
    const auto later = job({low})->parseContent(low);
    ASSERT_TRUE(later);
    EXPECT_NE(logoKey.match(later->value(plan::toPath).toString()).captured(1), a.captured(1));
}

TEST_F(Plan, PlanningTheSameItemAgainGivesNewKeys)
{
    const QString source = picture(QStringLiteral("photo.png"));
    auto upload = job({fileItem(source)});
    const auto first = upload->parseContent(fileItem(source));
    const auto second = upload->parseContent(fileItem(source));
    ASSERT_TRUE(first && second);
    // fromPath is left out because it is the user's own file and stays the same in both plans.
    for (const QLatin1StringView field : {plan::toPath, plan::thumbPath, plan::toThumbPath}) {
        EXPECT_NE(first->value(field), second->value(field)) << field.data();
    }
}

TEST_F(Plan, ItemsWithoutAPlanWriteNothing)
{
    // Only the path is made up; no file is created there, so the bookmark has nothing to resolve
    // to.
    const QString gone = home.file(QStringLiteral("gone.jpg"));
    const QVariantMap unresolvable = fileItem(gone);
    const QVariantMap unknown {{QStringLiteral("somethingElse"), 1}};
    // This note can be planned as it stands. Its case fails only through the user ID "../x", which
    // shows that the ID is checked before the note's data is written.
    const QVariantMap note {
        {QAgentUploadSourceScreenNoteIDKey, 1}, {QAgentUploadSourceScreenNoteDataKey, QByteArray("x")}};
    struct Case
    {
        const char* name;
        QVariantMap item;
        QString userID;
    } cases[] = {
        {"bookmark leads nowhere", unresolvable, QStringLiteral("u1")},
        {"no known kind", unknown, QStringLiteral("u1")},
        {"refused user ID", note, QStringLiteral("../x")},
    };
    for (const Case& c : cases) {
        auto upload = job({c.item});
        upload->userID = c.userID;
        // Taken after the job is built, so the comparison covers what parseContent itself writes.
        const auto before = filesBelow(home.path());
        const auto planned = upload->parseContent(c.item);
        EXPECT_FALSE(planned) << c.name;
        EXPECT_FALSE(planned.error().description.isEmpty()) << c.name;
        EXPECT_EQ(filesBelow(home.path()), before) << c.name;
        EXPECT_FALSE(upload->meetingLogoFolder);
    }
}

TEST(DestinationKeys, NamesInKeys)
{
    using namespace qv::upload;
    struct Case
    {
        QString source;
        QString mainName;
        QString thumbName;
    } cases[] = {
        {QStringLiteral("/p/Team Photo.jpg"), QStringLiteral("N.jpg"),
            QStringLiteral("Team Photo_thumb.png")},
        {QStringLiteral("/p/archive.tar.gz"), QStringLiteral("N.gz"),
            QStringLiteral("archive.tar_thumb.png")},
        {QStringLiteral("/p.d/README"), QStringLiteral("N"), QStringLiteral("README_thumb.png")},
        {QStringLiteral("/p/photo."), QStringLiteral("N"), QStringLiteral("photo._thumb.png")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mainObjectName(QStringLiteral("N"), c.source), c.mainName) << c.source.toStdString();
        EXPECT_EQ(thumbnailFileName(c.source), c.thumbName) << c.source.toStdString();
    }
    EXPECT_EQ(meetingFileKey(
                  QStringLiteral("u"), QStringLiteral("m"), QStringLiteral("F"), QStringLiteral("n.jpg")),
        QStringLiteral("users/u/meetings/m/files/F/n.jpg"));
    EXPECT_EQ(meetingLogoKey(QStringLiteral("u"), QStringLiteral("L"), QStringLiteral("n.jpg")),
        QStringLiteral("users/u/meetingLogos/L/n.jpg"));
    // The prefix depends on the source path, not on the object name. "logo_high.png" earns it,
    // "logo_HIGH.png" does not because case matters, and an empty path leaves the name as it was.
    EXPECT_EQ(logoObjectName(QStringLiteral("n.jpg"), QStringLiteral("/a/logo_high.png")),
        QStringLiteral("highn.jpg"));
    EXPECT_EQ(
        logoObjectName(QStringLiteral("n.jpg"), QStringLiteral("/a/logo_HIGH.png")), QStringLiteral("n.jpg"));
    EXPECT_EQ(logoObjectName(QStringLiteral("n.jpg"), QString()), QStringLiteral("n.jpg"));
}

TEST(Identifiers, WhichIDsMayBecomeNames)
{
    using qv::upload::identifierProblem;
    // A true result means a problem was found. "..." passes, unlike "." and "..", which stand for
    // directories in a path.
    for (const QString& good : {QStringLiteral("u1"), QStringLiteral("user@example.com"),
             QStringLiteral("m-7_x.y"), QStringLiteral("..."), QStringLiteral("été")}) {
        EXPECT_FALSE(identifierProblem(good)) << good.toStdString();
    }
    // "u+1" is refused because a plus joins the two IDs in a job key. The explicit length 3 keeps
    // the embedded NUL in the string; without it, reading would stop after "a".
    for (const QString& bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../x"),
             QStringLiteral("a/b"), QStringLiteral("u+1"), QStringLiteral("a\nb"), QStringLiteral("tab\t"),
             QString::fromUtf16(u"a\u0000b", 3), QStringLiteral("\x7f")}) {
        EXPECT_TRUE(identifierProblem(bad)) << bad.toStdString();
    }
    EXPECT_EQ(qv::upload::jobKey(QStringLiteral("u1"), QStringLiteral("m7")), QStringLiteral("u1+m7"));
    EXPECT_FALSE(qv::upload::jobKeyProblem(QStringLiteral("u1+m7")));
    // A job key needs exactly one plus with an acceptable ID on each side. "u1+m+7" could be split
    // in two ways, "+m7" and "u1+" have an empty half, and ".lock" has no plus at all.
    for (const QString& bad : {QStringLiteral("u1m7"), QStringLiteral("u1+m+7"), QStringLiteral("+m7"),
             QStringLiteral("u1+"), QStringLiteral("../x+m"), QStringLiteral(".lock")}) {
        EXPECT_TRUE(qv::upload::jobKeyProblem(bad)) << bad.toStdString();
    }
}
