#pragma once

#include <QString>

// The file of a listening Unix socket, as the app link's listener handles it.
namespace qv::socketfile {

enum class Kind {
    Missing, // nothing at the path
    Socket,
    Other, // a file of any other kind (a symbolic link is not followed)
};

Kind kindAt(const QString& path);

// Whether a process listens on the socket at path: a connection to it is
// taken (or waits in its queue). A socket file left by a process that ended
// refuses it. Only the connect is made; it is closed at once, with nothing
// sent. A socket held by the service manager starts its service.
bool isServed(const QString& path);

// Lets only the owner connect (mode 0600). False when the mode cannot be set.
bool restrictToOwner(const QString& path);

// Whether a socket may be served in folder: the folder, when it exists, must
// belong to this user and let nobody else in (mode 0700), and the folder that
// holds it must let nobody but its owner (this user or root) rename or replace
// it (not writable by others, unless sticky like /tmp). False, with the
// reason, when it may not; nothing is changed either way.
bool folderIsPrivate(const QString& folder, QString* why);

} // namespace qv::socketfile
