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

} // namespace applinksocket
} // namespace qv
