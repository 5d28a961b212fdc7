#include "upload/QAgentUpload.h"

#include "helpers/StringAdditions.h"
#include "platform/FileLock.h"
#include "platform/Localization.h"
#include "platform/Locations.h"
#include "platform/SystemLog.h"
#include "platform/TextFormat.h"
#include "platform/Uuid.h"
#include "platform/plist/Bookmark.h"
#include "platform/plist/PropertyList.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "upload/Thumbnails.h"
#include "upload/UploadKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace qv {
namespace {

// How long a progress write waits for readers of the progress file to let go.
constexpr int kProgressLockTimeoutMs = 2000;

QString key(const char* text)
{
    return QLatin1String(text);
}

// Writes in place, without checking: a file that could not be written fails
// its upload later, when it cannot be read.
void writeTemporaryFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

QString temporaryPath(const QString& name)
{
    return locations::temporaryDir() + QLatin1Char('/') + name;
}

QString newJpegName()
{
    return newUuidString() + QStringLiteral(".jpg");
}

} // namespace

QAgentUpload::QAgentUpload(QAgentUploadDelegate* owner, const QVariantList& items,
    upload::SharedContainer container, const Clock& clock)
    : agent(owner)
    , content(items)
    , m_container(std::move(container))
    , m_clock(&clock)
{
    systemLog(formatText(QStringLiteral("AGENT: %s content %@"),
        {operationName("QAgentUpload", "initWithAgent:content:"), QVariant(content)}));
    contentThumbnails = thumbnailsFromContent();
}

// --- Planning ---

std::optional<QString> QAgentUpload::pathFromNormalBookmarkData(const QVariant& bookmarkData)
{
    if (bookmarkData.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return bookmark::resolve(bookmarkData.toByteArray());
}

std::optional<QVariantMap> QAgentUpload::parseContent(const QVariantMap& item, QString* problem)
{
    auto refuse = [problem](const QString& reason) -> std::optional<QVariantMap> {
        if (problem) {
            *problem = reason;
        }
        return std::nullopt;
    };
    if (auto why = upload::identifierProblem(userID)) {
        return refuse(localizedFormat("The user ID cannot be used: %@.", {*why}));
    }
    if (auto why = upload::identifierProblem(meetingID)) {
        return refuse(localizedFormat("The meeting ID cannot be used: %@.", {*why}));
    }
    if (item.contains(key(QAgentUploadSourceBookmarkKey))) {
        const auto path = pathFromNormalBookmarkData(item.value(key(QAgentUploadSourceBookmarkKey)));
        if (!path) {
            return refuse(localized("The file to upload could not be found."));
        }
        return planFile(item, *path);
    }
    if (item.contains(key(QAgentUploadSourceScreenNoteIDKey))) {
        return planScreenNote(item);
    }
    if (item.contains(key(QAgentUploadSourceLogoIDKey))) {
        return planLogo(item);
    }
    return refuse(localized("The item is neither a file, a screen note nor a logo."));
}

QVariantMap QAgentUpload::planFile(const QVariantMap& item, const QString& sourcePath)
{
    using strings::normalizedPathFilenameForUpload;
    const QString destination = upload::meetingFileKey(
        userID, meetingID, newUuidString(), upload::mainObjectName(newUuidString(), sourcePath));
    QVariantMap info;
    info.insert(key(QAgentUploadInfoUploadKey), item);
    info.insert(key(QAgentUploadInfoFromPathKey), sourcePath);
    info.insert(key(QAgentUploadInfoUploadedCountKey), quint64(0));

    QVariantMap entry;
    entry.insert(key(plan::fromPath), sourcePath);
    entry.insert(key(plan::toPath), normalizedPathFilenameForUpload(destination));

    const auto thumbnail = contentThumbnails.constFind(sourcePath);
    if (thumbnail != contentThumbnails.constEnd()) {
        const QString folder = temporaryPath(newUuidString());
        QDir().mkpath(folder);
        const QString name = upload::thumbnailFileName(sourcePath);
        const QString file = folder + QLatin1Char('/') + name;
        writeTemporaryFile(file, *thumbnail);
        const QString thumbnailKey = upload::meetingFileKey(userID, meetingID, newUuidString(), name);
        entry.insert(key(plan::thumbPath), file);
        entry.insert(key(plan::toThumbPath), normalizedPathFilenameForUpload(thumbnailKey));
    }
    entry.insert(key(plan::uploadInfo), info);
    return entry;
}

QVariantMap QAgentUpload::planScreenNote(const QVariantMap& item)
{
    using strings::normalizedPathFilenameForUpload;
    const QString pictureName = newJpegName();
    const QString picture = temporaryPath(pictureName);
    writeTemporaryFile(picture, item.value(key(QAgentUploadSourceScreenNoteDataKey)).toByteArray());

    QVariantMap entry;
    entry.insert(key(plan::fromPath), picture);
    entry.insert(key(plan::toPath),
        normalizedPathFilenameForUpload(
            upload::meetingFileKey(userID, meetingID, newUuidString(), pictureName)));

    const QVariant thumbnailData = item.value(key(QAgentUploadSourceScreenNoteThumbDataKey));
    if (thumbnailData.typeId() == QMetaType::QByteArray) {
        const QString thumbnailName = newJpegName();
        const QString thumbnail = temporaryPath(thumbnailName);
        writeTemporaryFile(thumbnail, thumbnailData.toByteArray());
        entry.insert(key(plan::thumbPath), thumbnail);
        entry.insert(key(plan::toThumbPath),
            normalizedPathFilenameForUpload(
                upload::meetingFileKey(userID, meetingID, newUuidString(), thumbnailName)));
    }

    QVariantMap info;
    info.insert(key(QAgentUploadInfoUploadKey), item);
    info.insert(key(QAgentUploadInfoFromPathKey), picture);
    info.insert(key(QAgentUploadInfoScreenNoteIDKey), item.value(key(QAgentUploadSourceScreenNoteIDKey)));
    info.insert(key(QAgentUploadInfoUploadedCountKey), quint64(0));
    entry.insert(key(plan::uploadInfo), info);
    return entry;
}

QVariantMap QAgentUpload::planLogo(const QVariantMap& item)
{
    systemLog(formatText(QStringLiteral("AGENT MAN !!! self.meetingLogoFoloder %@"),
        {meetingLogoFoloder ? QVariant(*meetingLogoFoloder) : QVariant()}));
    const QString fileName = newJpegName();
    const QVariant sourcePath = item.value(key(QAgentUploadSourcePathKey));
    const QString objectName = upload::logoObjectName(
        fileName, sourcePath.typeId() == QMetaType::QString ? sourcePath.toString() : QString());
    const QString file = temporaryPath(fileName);
    writeTemporaryFile(file, item.value(key(QAgentUploadSourceLogoDataKey)).toByteArray());
    if (!meetingLogoFoloder) {
        meetingLogoFoloder = newUuidString();
    }
    const QString destination = upload::meetingLogoKey(userID, *meetingLogoFoloder, objectName);

    QVariantMap info;
    info.insert(key(QAgentUploadInfoUploadKey), item);
    info.insert(key(QAgentUploadInfoFromPathKey), file);
    info.insert(key(QAgentUploadInfoLogoIDKey), item.value(key(QAgentUploadSourceLogoIDKey)));
    info.insert(key(QAgentUploadInfoUploadedCountKey), quint64(0));
    systemLog(
        formatText(QStringLiteral("AGENT: Logo upload: fromPath %@ -- toPath %@"), {file, destination}));

    QVariantMap entry;
    entry.insert(key(plan::fromPath), file);
    entry.insert(key(plan::toPath), strings::normalizedPathFilenameForUpload(destination));
    entry.insert(key(plan::uploadInfo), info);
    return entry;
}

// --- Files in the shared container ---

QString QAgentUpload::userIDAndMeetingID() const
{
    return upload::jobKey(userID, meetingID);
}

std::optional<QString> QAgentUpload::bookmarkFileLocation() const
{
    return m_container.uploadContentURLForUUID(userIDAndMeetingID());
}

void QAgentUpload::saveBookmarkContentToDisk()
{
    QVariantList bookmarks;
    for (const QVariant& value : std::as_const(content)) {
        const QVariantMap item = value.toMap();
        if (!item.contains(key(QAgentUploadSourceBookmarkKey))) {
            continue;
        }
        const auto path = pathFromNormalBookmarkData(item.value(key(QAgentUploadSourceBookmarkKey)));
        if (!path) {
            continue;
        }
        const QByteArray scoped = bookmark::make(*path, bookmark::Scope::Security);
        if (!scoped.isEmpty()) {
            bookmarks.append(scoped);
        }
    }
    const auto location = bookmarkFileLocation();
    if (location) {
        QFile::remove(*location);
    }
    if (bookmarks.isEmpty()) {
        return;
    }
    if (!location || !plist::writeFileAtomically(*location, bookmarks, plist::Format::Xml)) {
        systemLog(QStringLiteral("AGENT: saveBookmarkContentToDisk failed"));
    }
}

void QAgentUpload::removeDiskContentForPath(const QString& path)
{
    const auto location = bookmarkFileLocation();
    const auto stored = location ? plist::readFile(*location) : std::nullopt;
    if (!stored || stored->typeId() != QMetaType::QVariantList) {
        systemLog(QStringLiteral("AGENT: removeDiskContentForPath not found"));
        return;
    }
    QVariantList bookmarks = stored->toList();
    for (qsizetype i = 0; i < bookmarks.size(); ++i) {
        const QVariant& entry = bookmarks.at(i);
        if (entry.typeId() != QMetaType::QByteArray) {
            continue;
        }
        const auto entryPath = bookmark::resolve(entry.toByteArray());
        if (entryPath && *entryPath == path) {
            bookmarks.removeAt(i);
            if (!plist::writeFileAtomically(*location, bookmarks, plist::Format::Xml)) {
                systemLog(QStringLiteral("AGENT: removeDiskContentForPath save failed"));
            }
            return;
        }
    }
    systemLog(QStringLiteral("AGENT: removeDiskContentForPath not found"));
}

void QAgentUpload::removeBookmarkContent()
{
    if (const auto location = bookmarkFileLocation()) {
        QFile::remove(*location);
    }
}

void QAgentUpload::writeProgressDictionary(const QVariantMap& progress)
{
    if (!progress.contains(key(QAgentUploadUUIDKey))) {
        return;
    }
    const auto location = m_container.progressURLForUUID(userIDAndMeetingID());
    const auto lockLocation = location ? m_container.progressLockURL() : std::nullopt;
    if (location && lockLocation) {
        // Readers that take the shared lock see the previous record or this one.
        if (const auto lock
            = FileLock::acquire(*lockLocation, FileLock::Mode::Exclusive, kProgressLockTimeoutMs)) {
            QString error;
            if (!plist::writeFileAtomically(*location, progress, plist::Format::Xml, &error)) {
                systemLog(formatText(QStringLiteral("AGENT: writeProgressDictionary failed:%@"), {error}));
            }
        }
    }
    lastProgressWrite = m_clock->now();
}

QVariantMap QAgentUpload::pendingBookmarkUploads(const upload::SharedContainer& container)
{
    QVariantMap result;
    const auto folder = container.uploadContentURL();
    if (!folder) {
        return result;
    }
    const QFileInfoList entries = QDir(*folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString location = entry.absoluteFilePath();
        systemLog(formatText(QStringLiteral("AGENT: pendingBookmarkUploads URL:%@"),
            {QUrl::fromLocalFile(location).toString()}));
        const QString jobKey = entry.fileName();
        const auto stored = entry.isFile() ? plist::readFile(location) : std::nullopt;
        const bool isArray = stored && stored->typeId() == QMetaType::QVariantList;
        systemLog(
            formatText(QStringLiteral("AGENT: found pending bookmark; userAndMeetingID:%@; bookmarks:%@"),
                {jobKey, isArray ? *stored : QVariant()}));
        if (!isArray) {
            continue;
        }
        if (const auto problem = upload::jobKeyProblem(jobKey)) {
            systemLog(formatText(
                QStringLiteral("AGENT: pendingBookmarkUploads skipped %@: %@"), {jobKey, *problem}));
            continue;
        }
        QVariantList items;
        for (const QVariant& value : stored->toList()) {
            if (value.typeId() != QMetaType::QByteArray) {
                continue;
            }
            const QByteArray scoped = value.toByteArray();
            const auto path = bookmark::resolve(scoped);
            // Access once started lasts for the rest of the process: the upload
            // reads the file later.
            if (!path || !bookmark::startAccessing(scoped)) {
                continue;
            }
            const QByteArray fresh = bookmark::make(*path, bookmark::Scope::Plain);
            if (!fresh.isEmpty()) {
                items.append(QVariantMap {{key(QAgentUploadSourceBookmarkKey), fresh}});
            }
        }
        if (!items.isEmpty()) {
            result.insert(jobKey, items);
        }
    }
    if (!result.isEmpty()) {
        systemLog(QStringLiteral("AGENT: will upload pendingBookmarkUploads"));
    }
    return result;
}

// --- Thumbnails ---

QHash<QString, QByteArray> QAgentUpload::thumbnailsFromContent() const
{
    QStringList paths;
    for (const QVariant& value : content) {
        const QVariantMap item = value.toMap();
        if (!item.contains(key(QAgentUploadSourceBookmarkKey))) {
            continue;
        }
        if (const auto path = pathFromNormalBookmarkData(item.value(key(QAgentUploadSourceBookmarkKey)))) {
            paths << *path;
        }
    }
    return upload::thumbnailPNGs(paths);
}

std::optional<Image> QAgentUpload::thumbnailAtPath(const QString& path)
{
    return upload::thumbnailAtPath(path);
}

std::optional<Image> QAgentUpload::iconAtPath(const QString& path, QSizeF size)
{
    return upload::iconAtPath(path, size);
}

} // namespace qv
