#pragma once

#include <QString>

#include <optional>

// User IDs and meeting IDs come from the main app and become file names in the
// shared container and parts of object keys. These rules decide which of them
// may be used so.
namespace qv::upload {

// Why an ID cannot become a name, or none when it can: an ID that is empty,
// contains "/", "+", a NUL or a control character, or is "." or "..", is refused.
std::optional<QString> identifierProblem(const QString& id);

// The job key: user ID, "+", meeting ID ("u1" and "m7" give "u1+m7").
QString jobKey(const QString& userID, const QString& meetingID);

// Why a text cannot name a job's files: it must be exactly two acceptable IDs
// joined by one "+". None when it can.
std::optional<QString> jobKeyProblem(const QString& key);

} // namespace qv::upload
