#pragma once

// The analytics records an Agent keeps on the disk: the events file and the
// journal of records added since it was written. Header only, for the test
// programs that link the platform layer.

#include "platform/OwnFiles.h"
#include "platform/RecordJournal.h"
#include "wire/PropertyList.h"

#include <QFile>
#include <QVariantList>

namespace qv::test {

inline QString journalPathOf(const QString& eventsPath)
{
    return eventsPath + QStringLiteral(".journal");
}

// The file's records, then the journal's; none (and no list) when neither exists.
inline std::optional<QVariantList> storedEvents(const QString& eventsPath)
{
    const auto contents = plist::readFile(eventsPath);
    if (!contents && !QFile::exists(journalPathOf(eventsPath))) {
        return std::nullopt;
    }
    QVariantList records = contents ? contents->toList() : QVariantList();
    RecordJournal journal(journalPathOf(eventsPath), ownfiles::kEventsLimit);
    for (const QVariantMap& record : journal.read(1000000).records) {
        records.append(record);
    }
    return records;
}

} // namespace qv::test
