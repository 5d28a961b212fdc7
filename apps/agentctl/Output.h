#pragma once

#include <QString>

#include <cstdio>

// What every command of quorvandel-agentctl shares: its exit statuses and how
// it says an error.
namespace qv::agentctl {

// The command failed (the Agent said so, could not be reached, ...).
inline constexpr int kFailure = 1;
// The command line was wrong.
inline constexpr int kUsageError = 2;

inline void printError(const QString& message)
{
    std::fprintf(stderr, "quorvandel-agentctl: %s\n", qPrintable(message));
}

} // namespace qv::agentctl
