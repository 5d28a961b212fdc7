#include "upload/UploadPlanner.h"

#include "helpers/StringAdditions.h"
#include "net/HttpClient.h"
#include "foundation/Localization.h"
#include "platform/Locations.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "foundation/Uuid.h"
#include "wire/Bookmark.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace qv::upload {
namespace {

using strings::normalizedPathFilenameForUpload;

// Writes in place, without checking: a file that could not be written fails
// its upload later, when it cannot be read.
void writeTemporaryFile(const QString& path, const QByteArray& data)
{
    if (path.isEmpty()) {
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

// A path in the user's temporary folder; empty when that folder cannot be
// made (nothing is then written anywhere else, and the upload of the missing
// file fails as unreadable).
QString temporaryPath(const QString& name)
{
    const QString folder = locations::temporaryDir();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

QString newJpegName()
{
    return newUuidString() + QStringLiteral(".jpg");
}

// The normalised key of a file of the job's meeting, under a folder of its own.
QString meetingObjectKey(const PlanInputs& inputs, const QString& name)
{
    return normalizedPathFilenameForUpload(
        meetingFileKey(inputs.userID, inputs.meetingID, newUuidString(), name));
}

QVariantMap uploadInfoOf(const QVariantMap& item, const QString& fromPath)
{
    return {
        {QAgentUploadInfoUploadKey, item},
        {QAgentUploadInfoFromPathKey, fromPath},
        {QAgentUploadInfoUploadedCountKey, quint64(0)},
    };
}

QVariantMap planFile(const QVariantMap& item, const QString& sourcePath, const PlanInputs& inputs)
{
    QVariantMap entry;
    entry.insert(plan::fromPath, sourcePath);
    entry.insert(plan::toPath, meetingObjectKey(inputs, mainObjectName(newUuidString(), sourcePath)));

    const auto thumbnail = inputs.thumbnails.constFind(sourcePath);
    if (thumbnail != inputs.thumbnails.constEnd()) {
        const QString folder = temporaryPath(newUuidString());
        const QString name = thumbnailFileName(sourcePath);
        QString file;
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            file = folder + QLatin1Char('/') + name;
        }
        writeTemporaryFile(file, *thumbnail);
        entry.insert(plan::thumbPath, file);
        entry.insert(plan::toThumbPath, meetingObjectKey(inputs, name));
    }
    entry.insert(plan::uploadInfo, uploadInfoOf(item, sourcePath));
    return entry;
}

QVariantMap planScreenNote(const QVariantMap& item, const PlanInputs& inputs)
{
    const QString pictureName = newJpegName();
    const QString picture = temporaryPath(pictureName);
    writeTemporaryFile(picture, item.value(QAgentUploadSourceScreenNoteDataKey).toByteArray());

    QVariantMap entry;
    entry.insert(plan::fromPath, picture);
    entry.insert(plan::toPath, meetingObjectKey(inputs, pictureName));

    const QVariant thumbnailData = item.value(QAgentUploadSourceScreenNoteThumbDataKey);
    if (thumbnailData.typeId() == QMetaType::QByteArray) {
        const QString thumbnailName = newJpegName();
        const QString thumbnail = temporaryPath(thumbnailName);
        writeTemporaryFile(thumbnail, thumbnailData.toByteArray());
        entry.insert(plan::thumbPath, thumbnail);
        entry.insert(plan::toThumbPath, meetingObjectKey(inputs, thumbnailName));
    }

    QVariantMap info = uploadInfoOf(item, picture);
    info.insert(QAgentUploadInfoScreenNoteIDKey, item.value(QAgentUploadSourceScreenNoteIDKey));
    entry.insert(plan::uploadInfo, info);
    return entry;
}

QVariantMap planLogo(const QVariantMap& item, const PlanInputs& inputs)
{
    systemLog(formatText(QStringLiteral("AGENT MAN !!! self.meetingLogoFoloder %@"),
        {inputs.logoFolder ? QVariant(*inputs.logoFolder) : QVariant()}));
    const QString fileName = newJpegName();
    const QVariant sourcePath = item.value(QAgentUploadSourcePathKey);
    const QString objectName = logoObjectName(
        fileName, sourcePath.typeId() == QMetaType::QString ? sourcePath.toString() : QString());
    const QString file = temporaryPath(fileName);
    writeTemporaryFile(file, item.value(QAgentUploadSourceLogoDataKey).toByteArray());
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
    entry.insert(plan::toPath, normalizedPathFilenameForUpload(destination));
    entry.insert(plan::uploadInfo, info);
    return entry;
}

} // namespace

quint64 fileSizeOnDisk(const QString& path)
{
    const QFileInfo info(path);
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
