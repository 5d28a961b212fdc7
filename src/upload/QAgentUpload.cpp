#include "upload/QAgentUpload.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "foundation/Uuid.h"
#include "helpers/StatusTexts.h"
#include "helpers/StringAdditions.h"
#include "platform/FileLock.h"
#include "platform/Locations.h"
#include "upload/DestinationKeys.h"
#include "upload/Identifiers.h"
#include "upload/QAgentUploadDelegate.h"
#include "upload/Thumbnails.h"
#include "upload/storage/S3Client.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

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

// The progress file is written at most this often, besides the first write
// and the write at a fraction of exactly 1.0.
constexpr qint64 kProgressWritePaceMs = 750;

// The error the storage client gives for a body file it cannot open, found
// before the request is made; none when the file can be read.
std::optional<storage::StorageError> unreadableFileError(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    int failure = 0;
    if (fd < 0) {
        failure = errno;
    } else {
        struct stat info
        { };
        if (::fstat(fd, &info) != 0) {
            failure = errno;
        } else if (S_ISDIR(info.st_mode)) {
            failure = EISDIR;
        }
        ::close(fd);
    }
    if (failure == 0) {
        return std::nullopt;
    }
    int code = HttpErrorCode::kFileReadUnknown;
    if (failure == ENOENT || failure == ENOTDIR) {
        code = HttpErrorCode::kFileNoSuchFile;
    } else if (failure == EACCES || failure == EPERM) {
        code = HttpErrorCode::kFileNoPermission;
    }
    return storage::StorageError {code,
        QStringLiteral("The file \"%1\" could not be read: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(failure)))};
}

// The size of a file on disk; 0 when it cannot be read.
quint64 fileSizeOnDisk(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? quint64(std::max<qint64>(info.size(), 0)) : 0;
}

// a + b for the user's stored bytes, which may hold the "not available"
// value: that value stays as it is, and a sum never reaches it nor goes
// below zero.
qint64 addedUsage(qint64 usage, qint64 bytes)
{
    constexpr qint64 notAvailable = status::kStorageNotAvailable;
    if (usage == notAvailable) {
        return usage;
    }
    if (bytes > 0 && usage > notAvailable - 1 - bytes) {
        return notAvailable - 1;
    }
    const qint64 sum = usage + bytes;
    return bytes < 0 && sum < 0 && usage >= 0 ? 0 : sum;
}

qint64 clampedToInt64(quint64 value)
{
    return value > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                               : qint64(value);
}

} // namespace

// One upload plan entry while its parts travel.
struct QAgentUpload::Entry
{
    QVariantMap uploadInfo;
    int parts = 1;
    int ended = 0;
    bool mainStored = false;
    bool thumbStored = false;
    QString thumbKey;
    quint64 thumbSize = 0;
};

QAgentUpload::QAgentUpload(QAgentUploadDelegate* owner, const QVariantList& items,
    upload::SharedContainer container, const Clock& clock, upload::UploadRuntime runtime)
    : agent(owner)
    , content(items)
    , m_container(std::move(container))
    , m_clock(&clock)
    , m_runtime(runtime)
{
    systemLog(formatText(QStringLiteral("AGENT: %s content %@"),
        {operationName("QAgentUpload", "initWithAgent:content:"), QVariant(content)}));
    contentThumbnails = thumbnailsFromContent();
}

QAgentUpload::~QAgentUpload()
{
    // The last owner may let go inside the retry timer's own signal.
    if (m_retryTimer) {
        m_retryTimer->stop();
        m_retryTimer.release()->deleteLater();
    }
    // After cancel() the transport calls none of their handlers, which name this job.
    for (const quint64 id : m_inFlight.keys()) {
        s3Manager().cancel(id);
    }
}

// --- Running ---

storage::S3Client& QAgentUpload::s3Manager() const
{
    Q_ASSERT(m_runtime.storage);
    return *m_runtime.storage;
}

void QAgentUpload::start()
{
    m_state = State::Running;
    for (const QVariant& value : std::as_const(content)) {
        const QVariantMap item = value.toMap();
        if (item.contains(key(QAgentUploadSourceBookmarkKey))) {
            const auto path = pathFromNormalBookmarkData(item.value(key(QAgentUploadSourceBookmarkKey)));
            if (path) {
                totalSize += fileSizeOnDisk(*path);
                const auto thumbnail = contentThumbnails.constFind(*path);
                if (thumbnail != contentThumbnails.constEnd()) {
                    totalSize += quint64(thumbnail->size());
                }
            }
        } else if (item.contains(key(QAgentUploadSourceScreenNoteIDKey))) {
            totalSize += quint64(item.value(key(QAgentUploadSourceScreenNoteDataKey)).toByteArray().size());
            const QVariant thumbnail = item.value(key(QAgentUploadSourceScreenNoteThumbDataKey));
            if (thumbnail.typeId() == QMetaType::QByteArray) {
                totalSize += quint64(thumbnail.toByteArray().size());
            }
        } else if (item.contains(key(QAgentUploadSourceLogoIDKey))) {
            const quint64 size = quint64(item.value(key(QAgentUploadSourceLogoDataKey)).toByteArray().size());
            systemLog(formatText(QStringLiteral("AGENT: size of logo: %lu"), {size}));
            totalSize += size;
        }
    }
    startDate = m_clock->now();
    uploadNext();
}

void QAgentUpload::uploadNext()
{
    if (m_stepping) {
        // An entry ended inside the running step (a file that cannot be read,
        // an item without a plan): the step goes on in its loop.
        m_stepAgain = true;
        return;
    }
    // Reports may take the job out of the Agent's list; its owner destroys it
    // only on a later turn of the event loop.
    m_stepping = true;
    do {
        m_stepAgain = false;
        takeStep();
    } while (m_stepAgain);
    m_stepping = false;
}

void QAgentUpload::takeStep()
{
    if (m_state == State::Cancelled) {
        cancel();
        return;
    }
    if (!agent || m_state != State::Running) {
        return;
    }
    if (content.isEmpty() && !failedContent.isEmpty()) {
        retryUpload();
        return;
    }
    if (content.isEmpty()) {
        m_state = State::Completed;
        agent->uploadComplete(*this, QVariantMap {{key(QAgentUploadUUIDKey), meetingID}});
        return;
    }

    const QVariantMap item = content.takeFirst().toMap();
    QString problem;
    const auto planned = parseContent(item, &problem);
    if (!planned) {
        reportUnplannable(item, problem);
        uploadNext();
        return;
    }
    auto entry = std::make_shared<Entry>();
    entry->uploadInfo = planned->value(key(plan::uploadInfo)).toMap();
    const QString fromPath = planned->value(key(plan::fromPath)).toString();
    const QString toPath = planned->value(key(plan::toPath)).toString();
    const bool hasThumb = planned->contains(key(plan::thumbPath));
    const auto mainUnreadable = unreadableFileError(fromPath);
    // The thumbnail of a main file that cannot be read would belong to nothing: it is not sent.
    entry->parts = hasThumb && !mainUnreadable ? 2 : 1;
    if (mainUnreadable) {
        partFailed(entry, fromPath, toPath, false, mainUnreadable->code, mainUnreadable->description);
        return;
    }
    sendPart(entry, fromPath, toPath, false);
    if (hasThumb) {
        const QString thumbPath = planned->value(key(plan::thumbPath)).toString();
        const QString toThumbPath = planned->value(key(plan::toThumbPath)).toString();
        if (const auto unreadable = unreadableFileError(thumbPath)) {
            partFailed(entry, thumbPath, toThumbPath, true, unreadable->code, unreadable->description);
        } else {
            sendPart(entry, thumbPath, toThumbPath, true);
        }
    }
}

void QAgentUpload::sendPart(
    const std::shared_ptr<Entry>& entry, const QString& fromPath, const QString& toPath, bool isThumb)
{
    systemLog(formatText(QStringLiteral("AGENT: %s fromPath %@ toPath %@ uploadInfo %@ isThumb %d"),
        {operationName("QAgentUpload", "uploadPath:to:uploadInfo:isThumb:completeCount:"), fromPath, toPath,
            QVariant(entry->uploadInfo), isThumb ? 1 : 0}));
    // The handlers name the job; it cancels its requests in flight when it goes.
    auto id = std::make_shared<quint64>(0);
    auto finished = [this, id] { m_inFlight.remove(*id); };
    *id = s3Manager().putObjectFromFile(
        fromPath, toPath,
        [this, entry, fromPath, toPath, isThumb, finished](const HttpResponse& response) {
            finished();
            partSucceeded(entry, fromPath, toPath, isThumb, response.url);
        },
        [this, entry, fromPath, toPath, isThumb, finished](const storage::StorageError& error) {
            finished();
            partFailed(entry, fromPath, toPath, isThumb, error.code, error.description);
        },
        [this](qint64, qint64 bytesSent, qint64) { uploadProgressed(bytesSent); });
    m_inFlight.insert(*id, toPath);
}

void QAgentUpload::uploadProgressed(qint64 bytesSent)
{
    if (!reporting()) {
        return;
    }
    currentSize = uploadedSize + quint64(std::max<qint64>(bytesSent, 0));
    updateProgressValues();
    const QVariantMap progress = progressRecord(addedUsage(agent->storageUsage(), bytesSent));
    agent->uploadProgressed(progress);
    const QDateTime now = m_clock->now();
    const bool due = !lastProgressWrite || std::abs(lastProgressWrite->msecsTo(now)) >= kProgressWritePaceMs
        || percentDone == 1.0F;
    if (due) {
        writeProgressDictionary(progress);
    }
}

QVariantMap QAgentUpload::progressRecord(qint64 usedBytes) const
{
    return {
        {key(QAgentUploadUUIDKey), meetingID},
        {key(QAgentUploadProgressPercentDoneKey), percentDone},
        {key(QAgentUploadProgressTimeLeftKey), timeLeft},
        {key(QAgentUploadProgressSpaceLeftKey),
            agent ? agent->storageStringFromUsedBytes(usedBytes) : QString()},
    };
}

void QAgentUpload::updateProgressValues()
{
    percentDone = static_cast<float>(currentSize) / static_cast<float>(totalSize);
    const double elapsed = double(startDate.msecsTo(m_clock->now())) / 1000.0;
    const double estimatedTotal = double(static_cast<float>(elapsed) / percentDone);
    const double left = estimatedTotal - elapsed;
    // A fraction of 0 (an infinite estimate), a total of 0 (not a number) and
    // more bytes done than expected (a negative estimate) all read 0.
    if (!std::isfinite(left) || left <= 0.0) {
        timeLeft = 0;
    } else if (left >= 18446744073709549568.0) {
        timeLeft = std::numeric_limits<quint64>::max();
    } else {
        timeLeft = static_cast<quint64>(left);
    }
}

void QAgentUpload::addStorageUsage(qint64 bytes)
{
    if (agent) {
        agent->setStorageUsage(addedUsage(agent->storageUsage(), bytes));
    }
}

void QAgentUpload::partSucceeded(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, const QUrl& url)
{
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload success isThumb %d ----- URL %@"),
        {toPath, isThumb ? 1 : 0, url.toString()}));
    // Stored objects are listed even after a cancellation, so that the clean-up deletes them too.
    uploadedPaths.append(toPath);
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    removeDiskContentForPath(fromPath);
    const quint64 size = fileSizeOnDisk(fromPath);
    uploadedSize += size;
    addStorageUsage(clampedToInt64(size));
    currentSize = uploadedSize;
    updateProgressValues();
    const QString address = url.toString(QUrl::FullyEncoded);
    if (isThumb) {
        entry->thumbStored = true;
        entry->thumbKey = toPath;
        entry->thumbSize = size;
        entry->uploadInfo.insert(key(QAgentUploadInfoThumbSizeKey), size);
        entry->uploadInfo.insert(key(QAgentUploadInfoToThumbPathKey), address);
    } else {
        entry->mainStored = true;
        entry->uploadInfo.insert(key(QAgentUploadInfoFileSizeKey), size);
        entry->uploadInfo.insert(key(QAgentUploadInfoToPathKey), address);
    }
    const quint64 count = entry->uploadInfo.value(key(QAgentUploadInfoUploadedCountKey)).toULongLong();
    entry->uploadInfo.insert(key(QAgentUploadInfoUploadedCountKey), count + 1);
    partEnded(entry);
}

void QAgentUpload::partFailed(const std::shared_ptr<Entry>& entry, const QString& fromPath,
    const QString& toPath, bool isThumb, int code, const QString& description)
{
    Q_UNUSED(isThumb)
    if (!reporting()) {
        partEnded(entry);
        return;
    }
    // The request's bytes do not count as done, also not in the progress file.
    currentSize = uploadedSize;
    updateProgressValues();
    failedContent.append(entry->uploadInfo.value(key(QAgentUploadInfoUploadKey)));
    QVariantMap report {
        {key(QAgentUploadUUIDKey), meetingID},
        {key(QAgentUploadProgressPercentDoneKey), percentDone},
        {key(QAgentUploadProgressTimeLeftKey), timeLeft},
        {key(QAgentUploadSourcePathKey), fromPath},
        {key(report::errorCode), qint64(code)},
    };
    if (!description.isEmpty()) {
        report.insert(key(report::errorLocalizedDescription), description);
    }
    agent->uploadFailed(report);
    systemLog(formatText(QStringLiteral("AGENT: %@ Upload error: %@"),
        {toPath, formatText(QStringLiteral("%@ (%ld)"), {description, qint64(code)})}));
    partEnded(entry);
}

void QAgentUpload::partEnded(const std::shared_ptr<Entry>& entry)
{
    entry->ended += 1;
    if (entry->ended < entry->parts) {
        return;
    }
    entryEnded(*entry);
    uploadNext();
}

void QAgentUpload::entryEnded(const Entry& entry)
{
    if (!reporting()) {
        return;
    }
    const QVariantMap& info = entry.uploadInfo;
    if (entry.mainStored) {
        QVariantMap report {
            {key(QAgentUploadUUIDKey), meetingID},
            {key(QAgentUploadProgressPercentDoneKey), percentDone},
            {key(QAgentUploadProgressTimeLeftKey), timeLeft},
            {key(QAgentUploadProgressSpaceLeftKey), agent->storageString()},
            {key(QAgentUploadSourcePathKey), info.value(key(QAgentUploadInfoFromPathKey))},
            {key(QAgentUploadDestinationPathKey), info.value(key(QAgentUploadInfoToPathKey))},
            {key(QAgentUploadDestinationSizeKey), info.value(key(QAgentUploadInfoFileSizeKey))},
        };
        if (info.contains(key(QAgentUploadInfoToThumbPathKey))) {
            report.insert(
                key(QAgentUploadDestinationThumbPathKey), info.value(key(QAgentUploadInfoToThumbPathKey)));
            report.insert(
                key(QAgentUploadDestinationThumbSizeKey), info.value(key(QAgentUploadInfoThumbSizeKey)));
        }
        if (info.contains(key(QAgentUploadInfoScreenNoteIDKey))) {
            report.insert(key(QAgentUploadScreenNoteIDKey), info.value(key(QAgentUploadInfoScreenNoteIDKey)));
        } else if (info.contains(key(QAgentUploadInfoLogoIDKey))) {
            report.insert(key(QAgentUploadLogoIDKey), info.value(key(QAgentUploadInfoLogoIDKey)));
        }
        agent->uploadSucceeded(report);
    } else if (entry.thumbStored) {
        // The main file failed: its thumbnail would be an object no report names.
        uploadedPaths.removeOne(entry.thumbKey);
        addStorageUsage(-clampedToInt64(entry.thumbSize));
        const QString orphan = entry.thumbKey;
        systemLog(formatText(QStringLiteral("AGENT: deleting from S3: %@"), {orphan}));
        s3Manager().deleteObject(
            orphan, [](const HttpResponse&) {},
            [orphan](const storage::StorageError&) {
                systemLog(formatText(QStringLiteral("AGENT:  deletion failure: %@"), {orphan}));
            });
    }
}

void QAgentUpload::reportUnplannable(const QVariantMap& item, const QString& problem)
{
    systemLog(formatText(QStringLiteral("AGENT: %s item not uploaded: %@ %@"),
        {operationName("QAgentUpload", "uploadNext"), problem, QVariant(item)}));
    failedContent.append(item);
    QVariantMap report {
        {key(QAgentUploadUUIDKey), meetingID},
        {key(QAgentUploadProgressPercentDoneKey), percentDone},
        {key(QAgentUploadProgressTimeLeftKey), timeLeft},
        {key(report::errorLocalizedDescription), problem},
        {key(report::errorCode), qint64(HttpErrorCode::kFileNoSuchFile)},
    };
    const QVariant bookmarkData = item.value(key(QAgentUploadSourceBookmarkKey));
    if (bookmarkData.typeId() == QMetaType::QByteArray) {
        // The path the bookmark named, so that the main app knows which file it was.
        if (const auto stored = plist::parse(bookmarkData.toByteArray());
            stored && stored->typeId() == QMetaType::QVariantMap) {
            report.insert(key(QAgentUploadSourcePathKey), stored->toMap().value(key(bookmark::kPathKey)));
        }
    } else if (!item.contains(key(QAgentUploadSourceScreenNoteIDKey))
        && !item.contains(key(QAgentUploadSourceLogoIDKey))) {
        report.insert(key(report::errorCode), qint64(HttpErrorCode::kUnknown));
    }
    agent->uploadFailed(report);
}

void QAgentUpload::retryUpload()
{
    if (m_state != State::Running) {
        return;
    }
    const QString jobKey = userIDAndMeetingID();
    if (pendingBookmarkUploads(m_container).value(jobKey).toList().isEmpty()) {
        // A retry would find nothing to hand over again: the job ends now.
        m_state = State::Completed;
        agent->uploadTryAgain(*this);
        return;
    }
    m_state = State::WaitingForRetry;
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    m_retryTimer->setInterval(m_runtime.retryDelay);
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, m_retryTimer.get(), [this] {
        if (m_state == State::WaitingForRetry && agent) {
            m_state = State::Completed;
            agent->uploadTryAgain(*this);
        }
    });
    m_retryTimer->start();
}

bool QAgentUpload::isWaitingForRetry() const
{
    return m_state == State::WaitingForRetry;
}

std::optional<Qt::TimerType> QAgentUpload::retryTimerType() const
{
    if (!m_retryTimer) {
        return std::nullopt;
    }
    return m_retryTimer->timerType();
}

void QAgentUpload::markCancelled()
{
    // A completed job keeps what it stored: the main app was told of it.
    if (m_state == State::Completed || m_state == State::Cancelled) {
        return;
    }
    m_state = State::Cancelled;
    if (m_retryTimer) {
        m_retryTimer->stop();
    }
    if (m_inFlight.isEmpty()) {
        cancel();
    }
}

void QAgentUpload::cancel()
{
    if (m_state != State::Cancelled || m_cleanedUp) {
        return;
    }
    m_cleanedUp = true;
    for (const QString& stored : std::as_const(uploadedPaths)) {
        systemLog(formatText(QStringLiteral("AGENT: deleting from S3: %@"), {stored}));
        s3Manager().deleteObject(
            stored, [](const HttpResponse&) {},
            [stored](const storage::StorageError&) {
                systemLog(formatText(QStringLiteral("AGENT:  deletion failure: %@"), {stored}));
            });
    }
    removeBookmarkContent();
    if (agent) {
        agent->uploadEnded(*this);
    }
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
        const QString name = upload::thumbnailFileName(sourcePath);
        QString file;
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            file = folder + QLatin1Char('/') + name;
        }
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
