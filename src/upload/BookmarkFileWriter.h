#pragma once

#include "platform/OwnFiles.h"
#include "upload/SharedContainer.h"
#include "upload/UploadLedger.h"

#include <QHash>
#include <QString>

// The one writer of the bookmark files ("UploadContent/<job key>"): each
// lists, for whoever reads it, the files still to send of every job of its
// user and meeting, as the ledger holds them, and is removed once there is
// none. A hand-over, a cancel or a job's end writes it at once, synced (a
// start takes a listed job whose file is gone for withdrawn); an item that
// leaves it writes it at once while the list is short, and otherwise once
// the items gone since the last write reach an eighth of it, so that a long
// job's removals cost the same per item whatever its length, and without
// waiting for the disk. The ledger, not this file, is what the next start
// reads.
namespace qv::upload {

class BookmarkFileWriter
{
public:
    BookmarkFileWriter(const SharedContainer& container, const UploadLedger& ledger);

    void write(const QString& userID, const QString& meetingID);
    void itemLeft(const QString& userID, const QString& meetingID);

    // Lists this short are written after every item that leaves them.
    static constexpr int kShortList = 64;

private:
    void write(const QString& userID, const QString& meetingID, ownfiles::Durability durability);

    struct Listed
    {
        int count = 0;
        int leftSince = 0;
    };

    const SharedContainer& m_container;
    const UploadLedger& m_ledger;
    QHash<QString, Listed> m_listed;
};

} // namespace qv::upload
