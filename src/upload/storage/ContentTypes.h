#pragma once

#include <QByteArray>
#include <QString>

// The media type an object is stored with, so that its public URL opens in a
// browser (a picture, a PDF) instead of downloading. A fixed table by the
// key's extension, the same on every machine: the system's MIME database is
// not asked (a minimal system has none).
namespace qv::storage {

inline constexpr const char* kDefaultContentType = "application/octet-stream";

// The type of a key's extension, in any case ("image/jpeg" for "a/B.JPG");
// kDefaultContentType for an extension not in the table and for none.
// Types a browser would run as a page of the bucket's site (HTML, SVG, XML)
// are left out on purpose: such a file downloads.
QByteArray contentTypeForKey(const QString& key);

} // namespace qv::storage
