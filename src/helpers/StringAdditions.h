#pragma once

#include <QFont>
#include <QSet>
#include <QString>

// Text helpers shared across the Agent: trimming, measuring drawn text,
// remaining-time texts, unique identifiers, counting, and the path rules of
// uploads (image paths, the file name an object is stored under).
//
// Every function takes any QString, including one decoded from bytes that were
// not UTF-8 (the replacement characters are kept as they are) or holding lone
// surrogates, and never fails.
namespace qv::strings {

// The text without the white space and line breaks at both ends: the Unicode
// space, line and paragraph separators, U+0009 to U+000D and U+0085.
QString trim(const QString& text);

// The text for a label the tray host shows, which reaches it over D-Bus: a
// D-Bus text holds no NUL, so each becomes U+FFFD. The value itself keeps it.
QString labelText(const QString& text);

// The height in points of the text laid out in the font at the given width,
// wrapping at word boundaries (and inside a word longer than the width) with no
// padding; line breaks in the text start new lines. 0 for the empty text. A
// width that is not positive lays out one character per line; one that is not
// finite or very large is taken as 10,000,000 points.
double heightForStringDrawing(const QString& text, const QFont& font, double width);

// The width in points of the text drawn in the font without wrapping (the
// widest line when it holds line breaks). 0 for the empty text.
double widthForStringDrawing(const QString& text, const QFont& font);

// "MM:SS" below an hour, "HH:MM:SS" from an hour on (hours above 99 take more
// digits): 125 gives "02:05", 3725 gives "01:02:05". A negative count reads as 0.
QString shortTimeRemainingStringWithRemainingTimeInSeconds(qint64 seconds);

// The short text, a space and the localized "remaining": "02:05 remaining".
QString timeRemainingStringWithRemainingTimeInSeconds(qint64 seconds);

// A new UUID in its canonical upper-case text form (36 characters).
QString uniqueString();

// How often needle occurs in text, matches not overlapping ("aa" in "aaaa" is
// 2), case-sensitive. Canonically equal forms match ("e" + U+0301 finds "é"),
// and a match never ends inside a character ("e" is not found in "é"). An
// empty needle counts 0.
qint64 numberOfOccurencesString(const QString& text, const QString& needle);

// The extension of a path: the text after the last "." of its last component
// (after the last "/"); empty when there is none ("photo.", "README", "dir/").
QString pathExtension(const QString& path);

// The extensions of image files: exactly jpg jpeg tif tiff png gif jp2. Built
// once, on first use, safely from any thread.
const QSet<QString>& supportedImageExtensionsSet();

// Whether the path's extension, in lower case, is an image extension:
// "photo.JPG", "scan.Tiff" are; "clip.heic", "archive.png.zip", "photo.jpg."
// and "jpg" are not.
bool isImagePath(const QString& path);

// The name an uploaded object is stored under: the last path component
// (after the last "/") in plain 7-bit ASCII, the folders before it untouched.
// "Œ"/"œ" become "OE"/"oe", then the name is put in Unicode form KC (so "ﬁ"
// becomes "fi" and full-width letters plain ones), then a letter with a
// diacritic becomes its base letter ("é" -> "e"), a few letters and signs
// without a decomposition get their usual spelling ("ß" -> "ss", "Ø" -> "O",
// "Æ" -> "AE", curly quotes -> straight ones, dashes -> "-"), combining marks
// are dropped, and every other character (Chinese, emoji, a replacement
// character) becomes one "_". ASCII characters are kept as they are.
// "Œuvre d'été_thumb.png" gives "OEuvre d'ete_thumb.png"; "会议.png" gives "__.png".
QString normalizedPathFilenameForUpload(const QString& path);

} // namespace qv::strings
