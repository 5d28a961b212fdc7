#pragma once

#include <optional>

// Socket activation (the systemd protocol, without libsystemd): when the
// service manager started the Agent for its socket unit, LISTEN_PID names this
// process and LISTEN_FDS counts the listening sockets passed from descriptor 3
// on. The Agent then serves that socket instead of making its own.
namespace qv::activation {

inline constexpr int kFirstPassedDescriptor = 3;

// Whether the service manager started this process for a socket (the
// variables name this process); they are left for takeListeningSocket.
bool startedForSocket();

// The first passed socket when it is a listening Unix stream socket meant for
// this process; none otherwise. The variables are removed afterwards, so that
// children never see them, and the descriptor is marked close-on-exec.
std::optional<int> takeListeningSocket();

} // namespace qv::activation
