#pragma once

#include "Upload.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

// agentctl's status subcommand.
namespace qv::agentctl {

// status [--json]: requestAgentStatus, then prints the Agent's agentStatus:
// answer as text (or as JSON with --json). 0 when it answered, 1 when it
// could not be reached or did not answer, 2 for bad usage.
int runStatus(const LinkOptions& link, QStringList arguments);

// The answer as the text status prints (for tests of the wording).
QString statusText(const QVariantMap& status);

extern const char* const kStatusHelp;

} // namespace qv::agentctl
