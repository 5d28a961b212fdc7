#include "upload/BookmarkFileWriter.h"

#include "upload/Identifiers.h"
#include "upload/JobFiles.h"

namespace qv::upload {

BookmarkFileWriter::BookmarkFileWriter(const SharedContainer& container, const UploadLedger& ledger)
    : m_container(container)
    , m_ledger(ledger)
{ }

void BookmarkFileWriter::write(const QString& userID, const QString& meetingID)
{
    write(userID, meetingID, ownfiles::Durability::Full);
}

void BookmarkFileWriter::write(
    const QString& userID, const QString& meetingID, ownfiles::Durability durability)
{
    const QString key = jobKey(userID, meetingID);
    const QList<QByteArray> bookmarks = m_ledger.pendingBookmarks(userID, meetingID);
    JobFiles(m_container, key).saveBookmarkData(bookmarks, durability);
    if (bookmarks.isEmpty()) {
        m_listed.remove(key);
    } else {
        m_listed.insert(key, {int(bookmarks.size()), 0});
    }
}

void BookmarkFileWriter::itemLeft(const QString& userID, const QString& meetingID)
{
    Listed& listed = m_listed[jobKey(userID, meetingID)];
    listed.leftSince += 1;
    if (listed.count - listed.leftSince <= kShortList || listed.leftSince * 8 >= listed.count) {
        // Only shorter, and the ledger already holds what it drops: nothing
        // waits for the disk. A kill keeps the bytes (they are the kernel's);
        // a power loss may bring back a list before it, which the next start
        // writes afresh from the ledger.
        write(userID, meetingID, ownfiles::Durability::None);
    }
}

} // namespace qv::upload
