#pragma once

#include "foundation/Result.h"

#include <QString>

#include <optional>

// User IDs and meeting IDs come from the main app and become file names in the
// shared container and parts of object keys. These rules decide which of them
// may be used so.
namespace qv::upload {

// Why an ID cannot become a name, or none when it can: an ID that is empty,
// contains "/", "+", a NUL or a control character, or is "." or "..", is refused.
std::optional<QString> identifierProblem(const QString& id);

// Whether a job for these IDs may be made. The refusal is the same wherever
// it is found: code -1 (HttpErrorCode::kUnknown) and the localized "The user
// ID cannot be used: the ID is empty." (or "The meeting ID ...").
Result<void> checkJobIdentifiers(const QString& userID, const QString& meetingID);

// The job key: user ID, "+", meeting ID ("u1" and "m7" give "u1+m7").
QString jobKey(const QString& userID, const QString& meetingID);

// Why a text cannot name a job's files: it must be exactly two acceptable IDs
// joined by one "+". None when it can.
std::optional<QString> jobKeyProblem(const QString& key);

} // namespace qv::upload
