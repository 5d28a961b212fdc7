#pragma once

#include <QString>

namespace qv {

class Settings;

// Where the app link's socket is: the one rule of the Agent and of the client
// library, so that both find the same socket from the same settings.
namespace applinksocket {

// The socket folder: $XDG_RUNTIME_DIR/quorvandel, else /tmp/quorvandel-$UID.
QString defaultFolder();
// The default socket, inside defaultFolder(): com.quorvandel.Agent.socket.
QString defaultPath();
// The setting applink.socket (its variable QUORVANDEL_APPLINK_SOCKET), made
// absolute, else defaultPath().
QString path(const Settings& settings);

// Whether the process at the other end of a connected socket runs as this
// user (SO_PEERCRED): the client asks before it sends anything, so that a
// socket another user put in the way gets nothing. False, with the reason
// ("served by user 65534, not by this user (1000)"), when it does not.
bool servedByThisUser(qintptr socketDescriptor, QString* why);

// The Agent's instance lock beside its socket, "<socket>.instance": an flock
// the Agent holds for the life of its process, which the kernel drops when
// the process ends, however it ends.
QString instanceLockPath(const QString& socketPath);
// Whether a running Agent holds the instance lock of this socket; false when
// the lock file is missing or nobody holds it. Asks without waiting, by
// taking a shared lock for an instant.
bool agentHoldsInstanceLock(const QString& socketPath);

// The note an Agent that could not start leaves beside its socket,
// "<socket>.start-failure": one line, why (no display, say). A starting Agent
// removes it once it has passed that point. The client names the reason in
// place of "refused the connection".
QString startFailurePath(const QString& socketPath);
// Writes the note (the folder must exist); false when it cannot.
bool writeStartFailure(const QString& socketPath, const QString& reason);
void clearStartFailure(const QString& socketPath);
// The note's reason: its first line, at most 300 characters and printable
// only; empty when there is no note (or it is not a plain file of this user).
QString startFailure(const QString& socketPath);

} // namespace applinksocket
} // namespace qv
