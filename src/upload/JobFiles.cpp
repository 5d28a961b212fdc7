#include "upload/JobFiles.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/FileLock.h"
#include "platform/OwnFiles.h"
#include "upload/Identifiers.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"
#include "wire/UploadKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace qv::upload {
namespace {

// How long a progress write waits for readers of the progress file to let go.
constexpr int kProgressLockTimeoutMs = 2000;

// The content items of one bookmark file: for each stored bookmark whose
// file may be read, an item with a fresh plain bookmark of it.
QVariantList itemsOfBookmarkFile(const QVariantList& stored)
{
    QVariantList items;
    for (const QVariant& value : stored) {
        if (value.typeId() != QMetaType::QByteArray) {
            continue;
        }
        if (const auto item = JobFiles::contentItemOfStoredBookmark(value.toByteArray())) {
            items.append(*item);
        }
    }
    return items;
}

} // namespace

JobFiles::JobFiles(const SharedContainer& container, QString jobKey)
    : m_container(container)
    , m_jobKey(std::move(jobKey))
{ }

std::optional<QVariantMap> JobFiles::contentItemOfStoredBookmark(const QByteArray& scoped)
{
    const auto path = bookmark::resolve(scoped);
    // Access once started lasts for the rest of the process: the upload
    // reads the file later.
    if (!path || !bookmark::startAccessing(scoped)) {
        return std::nullopt;
    }
    const QByteArray fresh = bookmark::withScope(scoped, bookmark::Scope::Plain);
    if (fresh.isEmpty()) {
        return std::nullopt;
    }
    return QVariantMap {{QAgentUploadSourceBookmarkKey, fresh}};
}

void JobFiles::saveBookmarks(const QStringList& paths) const
{
    QList<QByteArray> bookmarks;
    for (const QString& path : paths) {
        const QByteArray scoped = bookmark::make(path, bookmark::Scope::Security);
        if (!scoped.isEmpty()) {
            bookmarks.append(scoped);
        }
    }
    saveBookmarkData(bookmarks);
}

void JobFiles::saveBookmarkData(const QList<QByteArray>& data, ownfiles::Durability durability) const
{
    QVariantList bookmarks;
    for (const QByteArray& scoped : data) {
        bookmarks.append(scoped);
    }
    const auto location = m_container.uploadContentURLForUUID(m_jobKey);
    if (location && bookmarks.isEmpty()) {
        QFile::remove(*location);
        return;
    }
    // The old file stays until the new one is whole.
    QString error;
    if (!location
        || !ownfiles::writePropertyList(*location, bookmarks, plist::Format::Xml, &error, durability)) {
        systemLog(formatText(QStringLiteral("AGENT: saveBookmarkContentToDisk failed:%@"), {error}));
    }
}

void JobFiles::removeBookmarkForPath(const QString& path) const
{
    const auto location = m_container.uploadContentURLForUUID(m_jobKey);
    const auto stored = location ? ownfiles::readPropertyList(*location) : std::nullopt;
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
            QString error;
            // Only ever shorter: a crash that keeps the list before it sends that file again.
            if (!ownfiles::writePropertyList(
                    *location, bookmarks, plist::Format::Xml, &error, ownfiles::Durability::Contents)) {
                systemLog(
                    formatText(QStringLiteral("AGENT: removeDiskContentForPath save failed:%@"), {error}));
            }
            return;
        }
    }
    systemLog(QStringLiteral("AGENT: removeDiskContentForPath not found"));
}

bool JobFiles::exists() const
{
    const auto location = m_container.uploadContentURLForUUID(m_jobKey);
    return location && QFileInfo::exists(*location);
}

bool JobFiles::isEmptyList() const
{
    const auto location = m_container.uploadContentURLForUUID(m_jobKey);
    const auto stored = location ? ownfiles::readPropertyList(*location) : std::nullopt;
    return stored && stored->typeId() == QMetaType::QVariantList && stored->toList().isEmpty();
}

void JobFiles::removeBookmarks() const
{
    if (const auto location = m_container.uploadContentURLForUUID(m_jobKey)) {
        QFile::remove(*location);
    }
}

void JobFiles::writeProgress(const QVariantMap& record) const
{
    const auto location = m_container.progressURLForUUID(m_jobKey);
    const auto lockLocation = location ? m_container.progressLockURL() : std::nullopt;
    if (!location || !lockLocation) {
        return;
    }
    // Readers that take the shared lock see the previous record or this one.
    if (const auto lock
        = FileLock::acquire(*lockLocation, FileLock::Mode::Exclusive, kProgressLockTimeoutMs)) {
        QString error;
        // Only shown, and written afresh every 0.75 s: it waits for no disk.
        if (!ownfiles::writePropertyList(
                *location, record, plist::Format::Xml, &error, ownfiles::Durability::None)) {
            systemLog(formatText(QStringLiteral("AGENT: writeProgressDictionary failed:%@"), {error}));
        }
    }
}

QVariantMap JobFiles::pendingBookmarkUploads(const SharedContainer& container)
{
    QVariantMap result;
    const auto folder = container.uploadContentURL();
    if (!folder) {
        return result;
    }
    const QFileInfoList entries = QDir(*folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (ownfiles::isTemporary(entry.fileName())) {
            continue; // a rewrite cut short: a copy of some job's list, no job of its own
        }
        if (ownfiles::isSetAside(entry.fileName())) {
            continue; // a bad list kept for a look, no job
        }
        const QString location = entry.absoluteFilePath();
        systemLog(formatText(QStringLiteral("AGENT: pendingBookmarkUploads URL:%@"),
            {QUrl::fromLocalFile(location).toString()}));
        const QString jobKey = entry.fileName();
        const auto stored = ownfiles::readPropertyList(location);
        const bool isArray = stored && stored->typeId() == QMetaType::QVariantList;
        systemLog(
            formatText(QStringLiteral("AGENT: found pending bookmark; userAndMeetingID:%@; bookmarks:%@"),
                {jobKey, isArray ? *stored : QVariant()}));
        if (!isArray) {
            continue;
        }
        if (const auto problem = jobKeyProblem(jobKey)) {
            systemLog(formatText(
                QStringLiteral("AGENT: pendingBookmarkUploads skipped %@: %@"), {jobKey, *problem}));
            continue;
        }
        const QVariantList items = itemsOfBookmarkFile(stored->toList());
        if (!items.isEmpty()) {
            result.insert(jobKey, items);
        }
    }
    if (!result.isEmpty()) {
        systemLog(QStringLiteral("AGENT: will upload pendingBookmarkUploads"));
    }
    return result;
}

} // namespace qv::upload
