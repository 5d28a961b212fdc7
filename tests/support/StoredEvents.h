#pragma once

// The analytics records an Agent keeps on the disk: the events file and the
// journal of records added since it was written. Header only, for the test
// programs that link the platform layer.

#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"
#include "wire/PropertyList.h"

#include <QFile>
#include <QVariantList>
#include <QtEndian>

namespace qv::test {

inline QString journalPathOf(const QString& eventsPath)
{
    return eventsPath + QStringLiteral(".journal");
}

// A journal frame of the bytes: their length and CRC-32, then the bytes.
inline QByteArray journalFrame(const QByteArray& payload)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : payload) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    char header[8];
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), header);
    qToBigEndian<quint32>(~crc, header + 4);
    return QByteArray(header, 8) + payload;
}

// The file's records, then the journals'; none (and no list) when neither the
// file nor the journal exists.
inline std::optional<QVariantList> storedEvents(const QString& eventsPath)
{
    const auto contents = plist::readFile(eventsPath);
    if (!contents && !QFile::exists(journalPathOf(eventsPath))) {
        return std::nullopt;
    }
    QVariantList records = contents ? contents->toList() : QVariantList();
    // The journal a rewrite under way folds in, then the journal.
    for (const QString& path :
        {journalPathOf(eventsPath) + QStringLiteral(".folded"), journalPathOf(eventsPath)}) {
        for (const QVariantMap& record : RecordJournal(path, ownfiles::kEventsLimit).read(1000000).records) {
            records.append(record);
        }
    }
    return records;
}

} // namespace qv::test
