/*
 * Turns one content item of a job into the plan entry its upload runs from, and sizes or lists a
 * job's content. planItem checks the job's IDs, then picks a builder by the source key the item
 * holds. Each builder pairs local paths with new object keys, writes bytes held only in memory
 * through an EntryFiles, and names that folder in the entry as its last step. contentSize and
 * filePaths read the same items but write nothing. The one state that outlives a call is the logo
 * folder, which PlanInputs refers to and planLogo sets.
 */
#include "upload/UploadPlanner.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "foundation/Uuid.h"
#include "helpers/StringAdditions.h"
#include "net/HttpClient.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "upload/UploadTemporaries.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace qv::upload {
namespace {

using strings::normalizedPathFilenameForUpload;

// The files planning writes for one entry, in a folder of the entry's own,
// made with the first of them (see UploadTemporaries.h).
class EntryFiles
{
public:
    // Writes in place, without checking, and gives the file's path: a file
    // that could not be written fails its upload later, when it cannot be
    // read. Empty when no folder can be made (nothing is then written
    // anywhere else, and the upload of the missing file fails as unreadable).
    QString write(const QString& name, const QByteArray& data)
    {
        // The flag is set before the attempt, so a failure is not tried again: after the picture
        // of a screen note found no folder, its thumbnail gets an empty path at once. An entry's
        // files therefore share one folder or have none.
        if (!m_tried) {
            m_tried = true;
            m_folder = newEntryFolder();
        }
        if (m_folder.isEmpty()) {
            return {};
        }
        const QString path = m_folder + QLatin1Char('/') + name;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(data);
        }
        return path;
    }

    // Names the folder in the entry and in its uploadInfo, so that the
    // entry's end removes it (removeTemporaries).
    void nameIn(QVariantMap& entry) const
    {
        // Call this after plan::uploadInfo is in the entry: the map is copied out, extended and
        // put back, so inserting uploadInfo later would lose the folder name there. An entry that
        // wrote nothing, such as a file without a thumbnail, names no folder, and
        // removeTemporaries then returns at once.
        if (m_folder.isEmpty()) {
            return;
        }
        entry.insert(plan::temporaryFolder, m_folder);
        QVariantMap info = entry.value(plan::uploadInfo).toMap();
        info.insert(plan::temporaryFolder, m_folder);
        entry.insert(plan::uploadInfo, info);
    }

private:
    // Empty before the first write and also after a failed attempt; m_tried tells the two apart.
    QString m_folder;
    bool m_tried = false;
};

QString newJpegName()
{
    return newUuidString() + QStringLiteral(".jpg");
}

// The normalised key of a file of the job's meeting, under a folder of its own.
QString meetingObjectKey(const PlanInputs& inputs, const QString& name)
{
    // Each call draws a new UUID, so files of the same name do not meet under one key, a main
    // object and its thumbnail lie in different folders, and planning an item twice gives
    // different keys.
    return normalizedPathFilenameForUpload(
        meetingFileKey(inputs.userID, inputs.meetingID, newUuidString(), name));
}

// The part of uploadInfo that all three kinds share. The explicit quint64 fixes the type stored in
// the QVariant; a plain 0 would be stored as an int.
QVariantMap uploadInfoOf(const QVariantMap& item, const QString& fromPath)
{
    return {
        {QAgentUploadInfoUploadKey, item},
        {QAgentUploadInfoFromPathKey, fromPath},
        {QAgentUploadInfoUploadedCountKey, quint64(0)},
    };
}

// The source file is sent from where it lies and only its thumbnail is written, so the entry's
// folder never holds the source and removing that folder leaves it alone.
QVariantMap planFile(const QVariantMap& item, const QString& sourcePath, const PlanInputs& inputs)
{
    QVariantMap entry;
    entry.insert(plan::fromPath, sourcePath);
    entry.insert(plan::toPath, meetingObjectKey(inputs, mainObjectName(newUuidString(), sourcePath)));

    EntryFiles files;
    // The lookup needs the very path string the bookmark resolved to; under another spelling of
    // the same path no thumbnail is found and the entry goes without one.
    const auto thumbnail = inputs.thumbnails.constFind(sourcePath);
    if (thumbnail != inputs.thumbnails.constEnd()) {
        const QString name = thumbnailFileName(sourcePath);
        entry.insert(plan::thumbPath, files.write(name, *thumbnail));
        entry.insert(plan::toThumbPath, meetingObjectKey(inputs, name));
    }
    entry.insert(plan::uploadInfo, uploadInfoOf(item, sourcePath));
    files.nameIn(entry);
    return entry;
}

QVariantMap planScreenNote(const QVariantMap& item, const PlanInputs& inputs)
{
    EntryFiles files;
    // One name serves both the local file and the object key, so the two can be matched by it.
    const QString pictureName = newJpegName();
    const QString picture
        = files.write(pictureName, item.value(QAgentUploadSourceScreenNoteDataKey).toByteArray());

    QVariantMap entry;
    entry.insert(plan::fromPath, picture);
    entry.insert(plan::toPath, meetingObjectKey(inputs, pictureName));

    const QVariant thumbnailData = item.value(QAgentUploadSourceScreenNoteThumbDataKey);
    // The type is tested, not just the key's presence, because toByteArray would also convert a
    // string. Without real bytes the entry gets neither thumbnail key.
    if (thumbnailData.typeId() == QMetaType::QByteArray) {
        const QString thumbnailName = newJpegName();
        const QString thumbnail = files.write(thumbnailName, thumbnailData.toByteArray());
        entry.insert(plan::thumbPath, thumbnail);
        entry.insert(plan::toThumbPath, meetingObjectKey(inputs, thumbnailName));
    }

    QVariantMap info = uploadInfoOf(item, picture);
    // successReport takes the ID from uploadInfo, so it has to be in there and not only in the
    // source item.
    info.insert(QAgentUploadInfoScreenNoteIDKey, item.value(QAgentUploadSourceScreenNoteIDKey));
    entry.insert(plan::uploadInfo, info);
    files.nameIn(entry);
    return entry;
}

QVariantMap planLogo(const QVariantMap& item, const PlanInputs& inputs)
{
    // Logged before a folder is chosen, so while none is set the text is formatted with an invalid
    // QVariant.
    systemLog(LogLevel::Debug,
        formatText(QStringLiteral("AGENT: meeting logo folder %@"),
            {inputs.logoFolder ? QVariant(*inputs.logoFolder) : QVariant()}));
    const QString fileName = newJpegName();
    const QVariant sourcePath = item.value(QAgentUploadSourcePathKey);
    // The source path only helps to form the object's name; the bytes sent come from the logo
    // data. A path that is missing or no string counts as empty.
    const QString objectName = logoObjectName(
        fileName, sourcePath.typeId() == QMetaType::QString ? sourcePath.toString() : QString());
    EntryFiles files;
    const QString file = files.write(fileName, item.value(QAgentUploadSourceLogoDataKey).toByteArray());
    // inputs is const, but logoFolder is a reference member, so this sets the caller's own
    // optional. Later logos planned with it find the value and go under the same folder.
    if (!inputs.logoFolder) {
        inputs.logoFolder = newUuidString();
    }
    const QString destination = meetingLogoKey(inputs.userID, *inputs.logoFolder, objectName);

    QVariantMap info = uploadInfoOf(item, file);
    info.insert(QAgentUploadInfoLogoIDKey, item.value(QAgentUploadSourceLogoIDKey));
    systemLog(
        formatText(QStringLiteral("AGENT: Logo upload: fromPath %@ -- toPath %@"), {file, destination}));

    QVariantMap entry;
    entry.insert(plan::fromPath, file);
    // Only the entry gets the normalised key, so the log line above may show it differently.
    entry.insert(plan::toPath, normalizedPathFilenameForUpload(destination));
    entry.insert(plan::uploadInfo, info);
    files.nameIn(entry);
    return entry;
}

} // namespace

quint64 fileSizeOnDisk(const QString& path)
{
    const QFileInfo info(path);
    // The lower bound matters because of the cast: a size of -1 would become 18446744073709551615.
    return info.exists() ? quint64(std::max<qint64>(info.size(), 0)) : 0;
}

std::optional<QString> pathFromNormalBookmarkData(const QVariant& bookmarkData)
{
    if (bookmarkData.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return bookmark::resolve(bookmarkData.toByteArray());
}

Result<QVariantMap> planItem(const QVariantMap& item, const PlanInputs& inputs)
{
    // Checked before any branch, so a refused job leaves no file behind. After it the order of the
    // key tests decides: an item with both a bookmark and a logo ID is planned as a file.
    // contentSize tests in the same order and has to stay in step.
    if (Result<void> usable = checkJobIdentifiers(inputs.userID, inputs.meetingID); !usable) {
        return usable.error();
    }
    if (item.contains(QAgentUploadSourceBookmarkKey)) {
        const QVariant bookmarkData = item.value(QAgentUploadSourceBookmarkKey);
        const auto path = pathFromNormalBookmarkData(bookmarkData);
        if (!path) {
            // Bookmark data that is no data at all is no file of any kind.
            return Error {bookmarkData.typeId() == QMetaType::QByteArray ? HttpErrorCode::kFileNoSuchFile
                                                                         : HttpErrorCode::kUnknown,
                localized("The file to upload could not be found.")};
        }
        return planFile(item, *path, inputs);
    }
    if (item.contains(QAgentUploadSourceScreenNoteIDKey)) {
        return planScreenNote(item, inputs);
    }
    if (item.contains(QAgentUploadSourceLogoIDKey)) {
        return planLogo(item, inputs);
    }
    return Error {
        HttpErrorCode::kUnknown, localized("The item is neither a file, a screen note nor a logo.")};
}

quint64 contentSize(const QVariantList& content, const QHash<QString, QByteArray>& thumbnails)
{
    quint64 total = 0;
    for (const QVariant& value : content) {
        const QVariantMap item = value.toMap();
        if (item.contains(QAgentUploadSourceBookmarkKey)) {
            // A bookmark that leads nowhere adds nothing, just as planItem gives no entry for it.
            // A file of 1000 bytes with a thumbnail of 200 adds 1200.
            if (const auto path = pathFromNormalBookmarkData(item.value(QAgentUploadSourceBookmarkKey))) {
                total += fileSizeOnDisk(*path);
                const auto thumbnail = thumbnails.constFind(*path);
                total += thumbnail != thumbnails.constEnd() ? quint64(thumbnail->size()) : 0;
            }
        } else if (item.contains(QAgentUploadSourceScreenNoteIDKey)) {
            total += quint64(item.value(QAgentUploadSourceScreenNoteDataKey).toByteArray().size());
            const QVariant thumbnail = item.value(QAgentUploadSourceScreenNoteThumbDataKey);
            if (thumbnail.typeId() == QMetaType::QByteArray) {
                total += quint64(thumbnail.toByteArray().size());
            }
        } else if (item.contains(QAgentUploadSourceLogoIDKey)) {
            const quint64 size = quint64(item.value(QAgentUploadSourceLogoDataKey).toByteArray().size());
            systemLog(formatText(QStringLiteral("AGENT: size of logo: %lu"), {size}));
            total += size;
        }
    }
    return total;
}

// Unresolved bookmarks and other kinds are skipped, so a position in the result is not the item's
// position in content.
QStringList filePaths(const QVariantList& content)
{
    QStringList paths;
    for (const QVariant& value : content) {
        const QVariantMap item = value.toMap();
        if (!item.contains(QAgentUploadSourceBookmarkKey)) {
            continue;
        }
        if (const auto path = pathFromNormalBookmarkData(item.value(QAgentUploadSourceBookmarkKey))) {
            paths << *path;
        }
    }
    return paths;
}

} // namespace qv::upload
