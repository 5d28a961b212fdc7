/*
 * Builds the paths of the folders and files kept in the application group's container. Every
 * location goes through folder(), which looks the container up and makes the folder on each call,
 * so merely asking for a path can write to the disk. A failure at any step travels up through the
 * callers as an empty optional.
 */
#include "upload/SharedContainer.h"

#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "upload/Identifiers.h"

#include <QDir>

namespace qv::upload {

// The setting is read once: a later change does not reach this object.
SharedContainer::SharedContainer(const Settings& settings)
    : m_group(settings.string(QStringLiteral("app.application_group")))
{ }

std::optional<QString> SharedContainer::applicationGroupIdentifier() const
{
    if (m_group.isEmpty()) {
        return std::nullopt;
    }
    return m_group;
}

std::optional<QString> SharedContainer::folder(const char* name) const
{
    const auto group = applicationGroupIdentifier();
    if (!group) {
        return std::nullopt;
    }
    const auto container = locations::sharedContainer(*group);
    if (!container) {
        return std::nullopt;
    }
    const QString path = *container + QLatin1Char('/') + QLatin1String(name);
    // mkpath also succeeds when the folder already exists, so repeated calls are fine.
    if (!QDir().mkpath(path)) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> SharedContainer::uploadContentURL() const
{
    return folder(kUploadContentFolder);
}

std::optional<QString> SharedContainer::fileInFolder(const char* name, const QString& jobKey) const
{
    // The key becomes the file name unchanged, so it is checked first; a refused key does not even
    // make the folder.
    if (jobKeyProblem(jobKey)) {
        return std::nullopt;
    }
    const auto base = folder(name);
    return base ? std::optional<QString>(*base + QLatin1Char('/') + jobKey) : std::nullopt;
}

std::optional<QString> SharedContainer::uploadContentURLForUUID(const QString& jobKey) const
{
    return fileInFolder(kUploadContentFolder, jobKey);
}

std::optional<QString> SharedContainer::progressURL() const
{
    return folder(kUploadProgressFolder);
}

std::optional<QString> SharedContainer::progressURLForUUID(const QString& jobKey) const
{
    return fileInFolder(kUploadProgressFolder, jobKey);
}

std::optional<QString> SharedContainer::multipartURL() const
{
    return folder(kMultipartFolder);
}

std::optional<QString> SharedContainer::multipartURLForUUID(const QString& jobKey) const
{
    return fileInFolder(kMultipartFolder, jobKey);
}

std::optional<QString> SharedContainer::ledgerURL() const
{
    // Only the folder is made here, not the database file.
    const auto base = folder(kLedgerFolder);
    return base ? std::optional<QString>(*base + QLatin1Char('/') + QLatin1String(kLedgerFile)) : std::nullopt;
}

std::optional<QString> SharedContainer::progressLockURL() const
{
    const auto base = progressURL();
    return base ? std::optional<QString>(*base + QLatin1Char('/') + QLatin1String(kProgressLockFile))
                : std::nullopt;
}

void SharedContainer::removeCutShortWrites() const
{
    // A folder that cannot be had is skipped and the others are still cleared. The ledger's folder
    // is not in the list, so its files stay untouched.
    for (const char* name : {kUploadContentFolder, kUploadProgressFolder, kMultipartFolder}) {
        if (const auto location = folder(name)) {
            ownfiles::removeTemporaries(*location);
        }
    }
}

} // namespace qv::upload
