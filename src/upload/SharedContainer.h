#pragma once

#include "foundation/Settings.h"

#include <QString>

#include <optional>

namespace qv::upload {

// The folders of the application group's container that the Agent shares with
// the main app: "UploadContent" (one bookmark file per job key) and
// "UploadProgress" (one progress file per job key, and the ".lock" file that
// writers hold exclusive and readers shared), and the Agent's own
// "UploadParts" (one file per job key with the multipart uploads the job has
// open on the service). Folders are made on first use.
// Without a group every location is none, and so is every location of a text
// that is not a valid job key (see Identifiers.h): no ID makes a file outside
// these folders.
class SharedContainer
{
public:
    // The group comes from the setting app.application_group (empty: none).
    explicit SharedContainer(const Settings& settings);

    std::optional<QString> applicationGroupIdentifier() const;

    std::optional<QString> uploadContentURL() const;
    std::optional<QString> uploadContentURLForUUID(const QString& jobKey) const;
    std::optional<QString> progressURL() const;
    std::optional<QString> progressURLForUUID(const QString& jobKey) const;
    std::optional<QString> multipartURL() const;
    std::optional<QString> multipartURLForUUID(const QString& jobKey) const;
    // The upload ledger's database (see UploadLedger.h).
    std::optional<QString> ledgerURL() const;
    // The lock file that guards replacing a progress file.
    std::optional<QString> progressLockURL() const;

    // Removes from the three folders the temporary files that writes cut
    // short (the Agent killed while it replaced a file) left there. For the
    // start, before any job writes.
    void removeCutShortWrites() const;

    static constexpr const char* kUploadContentFolder = "UploadContent";
    static constexpr const char* kUploadProgressFolder = "UploadProgress";
    static constexpr const char* kMultipartFolder = "UploadParts";
    static constexpr const char* kProgressLockFile = ".lock";
    static constexpr const char* kLedgerFolder = "UploadLedger";
    static constexpr const char* kLedgerFile = "ledger.sqlite3";

private:
    std::optional<QString> folder(const char* name) const;
    std::optional<QString> fileInFolder(const char* name, const QString& jobKey) const;

    QString m_group;
};

} // namespace qv::upload
