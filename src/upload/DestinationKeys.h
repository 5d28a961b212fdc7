#pragma once

#include <QString>

// The layout of object keys in the bucket and of the names in them. Pure text
// rules: the UUIDs come from the caller. Keys have no leading "/"; the file
// name at the end is normalised by the caller (normalizedPathFilenameForUpload).
namespace qv::upload {

// "users/<user>/meetings/<meeting>/files/<folder>/<name>": every object of a
// meeting (a file, its thumbnail, a screen note and its thumbnail) lies in a
// folder of its own.
QString meetingFileKey(
    const QString& userID, const QString& meetingID, const QString& folder, const QString& name);

// "users/<user>/meetingLogos/<logoFolder>/<name>": the logos of one job share a folder.
QString meetingLogoKey(const QString& userID, const QString& logoFolder, const QString& name);

// Whether a key read back from a record is one a job of this user and meeting
// may store to: "users/<user>/meetings/<meeting>/files/<folder>/<name>" or
// "users/<user>/meetingLogos/<folder>/<name>", each step a name (not "." or
// ".."), no control character, at most 1024 bytes.
bool isObjectKeyOfJob(const QString& key, const QString& userID, const QString& meetingID);

// The last path component without its extension (strings::pathExtension).
QString fileNameWithoutExtension(const QString& path);

// The name of a file item's main object: its UUID and the source file's
// extension ("<uuid>.jpg"); a source without extension gives the bare UUID.
QString mainObjectName(const QString& uuid, const QString& sourcePath);

// The name of a file item's thumbnail: "<name without extension>_thumb.png".
QString thumbnailFileName(const QString& sourcePath);

// A logo's object name: its temporary file's name, preceded by "high" when the
// logo's source path contains "high" (exact, case-sensitive).
QString logoObjectName(const QString& fileName, const QString& sourcePath);

} // namespace qv::upload
