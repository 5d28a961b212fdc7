#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// Who is at the other end of a local socket (SO_PEERCRED) and which program
// it runs (/proc/PID/exe).
namespace qv {

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the kernel recorded when the peer connected; none when the
// descriptor is no connected local socket.
std::optional<PeerCredentials> peerCredentials(qintptr socketDescriptor);

// The absolute path of the program a process runs; none when it cannot be read
// or the program file was deleted or replaced since it started.
std::optional<QString> executablePath(pid_t pid);

// The real user id of this process.
uid_t currentUserId();

} // namespace qv
