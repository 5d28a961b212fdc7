#pragma once

#include "wire/PropertyList.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// The Agent's own files (user defaults, the analytics events, bookmark and
// progress records, the anonymous id). They live in folders other programs of
// the user can write to, so a path is never followed: a link, a FIFO, a device
// or a file over the size its kind may have reads as no file (each is opened
// by openReadOnly as a FileOrigin::Own file, foundation/ReadOnlyFile.h). Writes go to a
// new file beside the old one, which replaces it only once every byte is on
// the disk; the Agent's files are made 0600, its folders 0700.
namespace qv::ownfiles {

// Size limits for each kind of file.
inline constexpr qint64 kIdentifierLimit = 64;
inline constexpr qint64 kRecordLimit = 4 * 1024 * 1024; // user defaults, bookmarks, progress
inline constexpr qint64 kEventsLimit = 32 * 1024 * 1024; // 10,000 queued analytics records

// The whole file, or none when it is missing, not a regular file (a link is
// not followed), or larger than limit. Anything but a missing file is logged
// once per path and reason.
std::optional<QByteArray> read(const QString& path, qint64 limit);

// How much of a replacement reaches the disk before write() returns. The
// file is replaced whole in every case: a reader sees the old bytes or the new.
enum class Durability {
    // The new bytes and the rename: after a crash the file is the new one.
    Full,
    // The new bytes, not the rename: after a crash the file is the new one or
    // the one before it, never an empty or partial one. For a file that only
    // shrinks (a list of work still to do, where the old one means work done
    // again, never work lost), at half the syncs.
    Contents,
    // Nothing waits for the disk: for a record that is only shown and is
    // written afresh often (a progress record).
    None,
};

// Replaces path with bytes: a temporary file beside it is written, synced and
// renamed over it (and the folder synced), as far as `durability` asks. On any
// error the old file stays as it was, the temporary file is removed and error
// names the cause ("No space left on device"). Missing folders are made.
bool write(const QString& path, const QByteArray& bytes, QString* error = nullptr,
    Durability durability = Durability::Full);

// The template (mkostemp's) of the temporary file that write() makes beside
// path: ".<name>.partial-XXXXXX". One that a killed process left behind stays
// until removeTemporaries() finds it.
QString temporaryTemplate(const QString& path);

// Whether a file name has the form of write()'s temporaries. Folders whose
// every file is a record (one per job) skip such names, which are no record.
bool isTemporary(const QString& fileName);

// Removes the temporaries in folder, which only a write cut short (a kill, a
// power loss) leaves; for a folder no write of this process is under way in.
// Returns how many went.
int removeTemporaries(const QString& folder);

// Moves a file of the Agent's that it cannot use out of the way, to
// "<name>.bad-<time>" beside it (the time in UTC, yyyyMMddTHHmmss; "-2" and
// so on after it when that name is taken), and logs once that the file is
// ignored, why, and where it went. The file is kept for a look but never read
// again, so a bad file cannot stop every start. Returns the new path, or none
// when the file could not be moved (it stays, and is ignored where it is).
std::optional<QString> setAside(const QString& path, const QString& reason);

// Whether a file name is one setAside() gave. Folders whose every file is a
// record (one per job) skip such names, which are no record.
bool isSetAside(const QString& fileName);

// A property list read() from path; none when it is no property list within
// the limits, or larger than limit, in which cases the file is setAside().
std::optional<QVariant> readPropertyList(const QString& path, qint64 limit = kRecordLimit);

// Serializes value and write()s it.
bool writePropertyList(const QString& path, const QVariant& value, plist::Format format = plist::Format::Xml,
    QString* error = nullptr, Durability durability = Durability::Full);

} // namespace qv::ownfiles
