#pragma once

#include "platform/OwnFiles.h"
#include "upload/SharedContainer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// A job's files in the shared container: its bookmark file (the files still
// to send, which the next start-up hands over again) and its progress file
// (the latest progress record, for the main app to read).
namespace qv::upload {

class JobFiles
{
public:
    JobFiles(const SharedContainer& container, QString jobKey);

    // Writes the bookmark file afresh: security-scoped bookmarks of these
    // files, in order; leaves none when there is none to write.
    void saveBookmarks(const QStringList& paths) const;
    // Writes the bookmark file afresh with these security-scoped bookmarks, in
    // order; removes it when there is none. A file written from the ledger,
    // which the next start reads instead, may ask for less durability.
    void saveBookmarkData(const QList<QByteArray>& bookmarks,
        ownfiles::Durability durability = ownfiles::Durability::Full) const;
    // Drops the first entry leading to exactly this path from the bookmark file.
    void removeBookmarkForPath(const QString& path) const;
    bool exists() const;
    // Whether the bookmark file is an empty list.
    bool isEmptyList() const;
    // Deletes the bookmark file.
    void removeBookmarks() const;
    // Replaces the progress file with the record, under the progress lock.
    void writeProgress(const QVariantMap& record) const;

    // Every bookmark file of the container: job key -> content items, each
    // holding only a fresh plain "QAgentUploadSourceBookmarkKey". Files whose
    // names are no job key are passed over.
    static QVariantMap pendingBookmarkUploads(const SharedContainer& container);

    // The content item of one stored security-scoped bookmark: a fresh plain
    // bookmark of its file, once access to it has started; none when it
    // leads to no file that may be read.
    static std::optional<QVariantMap> contentItemOfStoredBookmark(const QByteArray& scoped);

private:
    const SharedContainer& m_container;
    QString m_jobKey;
};

} // namespace qv::upload
