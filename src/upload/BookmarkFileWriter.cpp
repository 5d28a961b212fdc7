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
    const QString key = jobKey(userID, meetingID);
    const QList<QByteArray> bookmarks = m_ledger.pendingBookmarks(userID, meetingID);
    JobFiles(m_container, key).saveBookmarkData(bookmarks);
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
        write(userID, meetingID);
    }
}

} // namespace qv::upload
