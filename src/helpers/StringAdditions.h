#pragma once

#include <QString>

// Stand-in until the helpers land: the two string rules the upload side needs.
namespace qv::strings {

// The text with its last path component normalised for an object key:
// "Œ"/"œ" become "OE"/"oe", then NFKC, then lossy 7-bit ASCII.
QString normalizedPathFilenameForUpload(const QString& path);

// Whether the path's extension (lower-cased) is one of jpg, jpeg, tif, tiff, png, gif, jp2.
bool isImagePath(const QString& path);

} // namespace qv::strings
