#pragma once

#include "upload/Image.h"

#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

// File previews and thumbnails. Previews come from libvips (shrink-on-load);
// a file that libvips cannot read shows the icon theme's icon for its MIME
// type, or our own document picture; a missing file shows our caution picture.
namespace qv::upload {

// The side of a thumbnail, in points (one pixel per point in its PNG).
inline constexpr double kThumbnailSide = 300.0;

// A preview of the file that fits inside maxSize (never enlarged), as
// non-premultiplied RGBA; none when libvips cannot read the file. Safe on any thread.
std::optional<QImage> previewImage(const QString& path, QSize maxSize);

// The desktop icon of a file at a size in points: the theme's icon for its MIME
// type, else our document picture. Main thread only (icon themes are GUI state).
Image fileIcon(const QString& path, QSizeF size);

// Our caution picture at its own size (64 x 64).
Image cautionImage();

// An image of exactly `size` showing the file's preview (or its icon), cut to
// fill; none for an empty path.
std::optional<Image> iconAtPath(const QString& path, QSizeF size);

// The thumbnail of one file: none for no path or a file that is no image by its
// extension; the caution picture when no file is there; else iconAtPath at 300 x 300.
std::optional<Image> thumbnailAtPath(const QString& path);

// The PNG thumbnails of many files at once: path -> PNG data, with the same
// result as thumbnailAtPath + PNGRepresentation for each path. The previews are
// made on up to `workers` threads (0: one per core, at most 8); icons and the caution
// picture on the calling thread, which must be the main thread.
QHash<QString, QByteArray> thumbnailPNGs(const QStringList& paths, int workers = 0);

} // namespace qv::upload
