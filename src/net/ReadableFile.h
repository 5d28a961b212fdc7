#pragma once

#include "foundation/FileDescriptor.h"
#include "foundation/Result.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace qv {

// What tells one state of a file from another: the file (device and inode),
// its size, and the times of its last write and last change (of its bytes or
// its inode: a write, a chmod, a utimensat), to the nanosecond. A file
// replaced by rename has another inode; one rewritten in place, even to the
// same size and with its modification time put back (cp -p, rsync -t), has
// a later change time.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0; // since the epoch
    qint64 changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file (fstat), or of the file a path names now
// (stat, following symbolic links as open does); none when it cannot be had.
std::optional<FileIdentity> identityOfDescriptor(int fd);
std::optional<FileIdentity> identityOfPath(const QString& path);

// A file opened for reading a request's body from, with its size and identity then.
struct ReadableFile
{
    FileDescriptor descriptor;
    qint64 size = 0;
    FileIdentity identity;
};

// Opens a file the main app named for reading (openReadOnly, FileOrigin::Named:
// a link is followed). A file that is missing (260), may not be read (257), is
// a folder, a FIFO, a device or a socket, or cannot be read otherwise (256)
// fails with that file reading code and "The file "..." could not be read: "
// with the reason.
Result<ReadableFile> openForReading(const QString& path);

// Whether the file opened from `path` is still as it was when opened: both
// its descriptor (fstat) and the path (stat) have the identity taken then.
// Otherwise the failure kFileChanged, "The file "PATH" changed while it was
// sent" (a file replaced, rewritten, grown or shrunk, or gone).
Result<void> unchangedSinceOpened(const ReadableFile& file, const QString& path);

// The failure of a file that changed while it was sent (kFileChanged).
Error fileChangedError(const QString& path);

} // namespace qv
