#pragma once

// The Agent's process after its arguments were read: one Agent per user and
// socket, the QAgent, SIGTERM/SIGINT as an orderly end, start-up from the
// event loop. Needs a QApplication; returns the process's exit code.
//
// Exit codes: 0 an orderly end; 1 the app link cannot be served; 3 another
// Agent already serves the socket (nothing of it was touched).
namespace qv {

inline constexpr int kExitAnotherAgent = 3;

int runAgentProcess();

} // namespace qv
