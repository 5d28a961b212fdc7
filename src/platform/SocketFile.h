#pragma once

#include <QString>

#include <functional>

// The file of a listening Unix socket, as the app link's listener handles it.
namespace qv::socketfile {

enum class Kind {
    Missing, // nothing at the path
    Socket,
    Other, // a file of any other kind (a symbolic link is not followed)
};

Kind kindAt(const QString& path);

// Lets only the owner connect (mode 0600). False when the mode cannot be set.
bool restrictToOwner(const QString& path);

// Runs removal, which deletes the file at path, and puts the same file back
// under its name afterwards (through a second name, "<path>.keep"). When no
// second name can be made, removal still runs and the file is gone.
void keepAcross(const QString& path, const std::function<void()>& removal);

} // namespace qv::socketfile
