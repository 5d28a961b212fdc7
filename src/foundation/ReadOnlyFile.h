#pragma once

#include "foundation/FileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>

// The one way the Agent opens a file whose path comes from outside it: a
// content file the main app names, the settings file and the files a setting
// names, and the Agent's own files (user defaults, the events file, bookmark
// files, records), which sit in folders other programs of the user can write
// to. Whatever the path names when it is opened is what is read: the file is
// opened without blocking (a FIFO or a device in its place must not hold the
// Agent up), checked on its descriptor, and read through that descriptor only,
// never by its path again.
namespace qv {

// On whose say-so a file is opened, which decides what it may be.
enum class FileOrigin {
    // Named by the main app or by a setting: a symbolic link is followed, and
    // the file may be anyone's the user can read.
    Named,
    // One of the Agent's own files: never a link, the user's, with one name
    // (no hard link to another file).
    Own,
};

// A file opened for reading, or why none was.
struct ReadOnlyFile
{
    // Blocking again (reads wait for the disk as usual), positioned at the start.
    FileDescriptor descriptor;
    // The file's status when it was opened (fstat).
    struct stat status
    { };
    // Without a file: the errno of the failure (ENOENT, EACCES, ELOOP for a
    // refused link, EISDIR for a folder, ...), or 0 when the file was opened
    // and refused (not a regular file, another owner, other names).
    int error = 0;
    // Without a file: why, in a few words ("it is not a regular file", or the
    // system's words for error).
    QString problem;

    bool isOpen() const { return descriptor.isOpen(); }
    // No file by that name (or a folder on its way is missing).
    bool isMissing() const;
};

// Opens path for reading: O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, and
// O_NOFOLLOW for an Own file. Only a regular file is kept (for an Own file,
// only one of the user's with a link count of 1); then O_NONBLOCK is cleared.
ReadOnlyFile openReadOnly(const QString& path, FileOrigin origin);

// Reads from fd's position up to its end, but no more than limit bytes;
// sizeHint (the size at opening) saves growing the buffer. *complete (when
// given) tells whether the end was reached within the limit. None on a read
// error, with *problem (when given) in the system's words.
std::optional<QByteArray> readUpTo(
    int fd, qint64 limit, qint64 sizeHint = 0, bool* complete = nullptr, QString* problem = nullptr);

} // namespace qv
