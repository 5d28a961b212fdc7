#pragma once

#include <QStringList>

// agentctl's secret subcommand: the Agent's secrets in the Secret Service.
namespace qv::agentctl {

// secret set KEY: reads the secret from the terminal without echoing it, or
// from standard input (its first line), and stores it under the Agent's
// attributes for KEY; secret clear KEY removes it. KEY is one of the
// settings that hold a secret. 0 done, 1 the Secret Service refused or
// nothing was read, 2 bad usage.
int runSecret(QStringList arguments);

extern const char* const kSecretHelp;

} // namespace qv::agentctl
