#pragma once

// The Agent's process after its arguments were read: one Agent per user and
// socket, a display, the QApplication (made here, from argc and argv), the
// QAgent, SIGTERM/SIGINT as an orderly end, start-up from the event loop.
// Returns the process's exit code.
//
// Exit codes: 0 an orderly end, and an Agent that leaves the socket to the
// one that serves it (another Agent, or the service manager's socket unit;
// nothing of it was touched); 1 the app link cannot be served; 4 no display
// (the reason on standard error and in "<socket>.start-failure"); 5 a
// security setting has a value it does not take (s3.secure, the CA files; the
// reason as for 4, the errors in the log).
namespace qv {

inline constexpr int kExitAnotherAgent = 0;
inline constexpr int kExitNoDisplay = 4;
inline constexpr int kExitBadSettings = 5;

int runAgentProcess(int& argc, char** argv);

// --check-config: prints the settings dump and every problem of the settings
// to standard output; 0 without errors (warnings allowed), else kExitBadSettings.
int checkAgentSettings();

} // namespace qv
