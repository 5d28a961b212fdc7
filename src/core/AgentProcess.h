#pragma once

// The Agent's process after its arguments were read: one Agent per user and
// socket, a display, the QApplication (made here, from argc and argv), the
// QAgent, SIGTERM/SIGINT as an orderly end, start-up from the event loop.
// Returns the process's exit code.
//
// Exit codes: 0 an orderly end, and an Agent that leaves the socket to the
// one that serves it (another Agent, or the service manager's socket unit;
// nothing of it was touched); 1 the app link cannot be served; 4 no display
// (the reason on standard error and in "<socket>.start-failure").
namespace qv {

inline constexpr int kExitAnotherAgent = 0;
inline constexpr int kExitNoDisplay = 4;

int runAgentProcess(int& argc, char** argv);

} // namespace qv
