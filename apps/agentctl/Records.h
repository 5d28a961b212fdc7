#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

// Records that agentctl reads from files: a JSON array of objects, or a
// property list whose root is an array of dictionaries. In JSON, a text under
// a key that ends in "Date" (or is "date") is an ISO 8601 date-time and
// becomes a date.
namespace qv::agentctl {

std::optional<QVariantList> readRecords(const QString& path, QString* error);

} // namespace qv::agentctl
