#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Bookmarks name a file the main app chose. A bookmark is the bytes of a
// binary property list: {"QBookmarkPath": absolute path, "QBookmarkScope":
// "plain" or "security"}, and for a path whose bytes are not UTF-8 also
// "QBookmarkPathBytes": the path's bytes as the file system has them (data),
// with "QBookmarkPath" its text form, each such byte replaced by U+FFFD. A
// bookmark resolves while the path names an existing file and is never
// reported stale.
//
// Paths in QStrings carry a byte that is not UTF-8 as the lone surrogate
// U+DC80 + (byte - 0x80) (localPath / localBytes), so such a path goes through
// the Agent's text intact; Qt's file classes can't open it, so resolve() names
// it by an alias (below).
namespace qv::bookmark {

enum class Scope { Plain, Security };

inline constexpr const char* kPathKey = "QBookmarkPath";
inline constexpr const char* kPathBytesKey = "QBookmarkPathBytes";
inline constexpr const char* kScopeKey = "QBookmarkScope";

// A path's bytes as text: UTF-8 decoded, each byte of no valid sequence as
// its escape; and back. localBytes(localPath(b)) == b for any bytes.
QString localPath(const QByteArray& bytes);
QByteArray localBytes(const QString& path);
// The text form of a path: each escape replaced by U+FFFD.
QString displayPath(const QString& path);

// Makes a bookmark of a path (which may carry escapes); a relative path is
// taken from the current folder.
QByteArray make(const QString& path, Scope scope = Scope::Plain);

// The absolute path a bookmark names, when it names an existing regular file
// (or a link to one); none for anything else (no bookmark, a relative path, a
// folder, a device or pipe, a missing file). A path whose bytes are not UTF-8
// resolves to an alias that Qt opens: a symbolic link to it in the user's
// runtime folder (quorvandel-names/), named by the text form's file name.
std::optional<QString> resolve(const QByteArray& data);

// The same bookmark with another scope (its path as it is, bytes and all);
// empty for no well-formed bookmark.
QByteArray withScope(const QByteArray& data, Scope scope);

// The scope a well-formed bookmark carries.
std::optional<Scope> scope(const QByteArray& data);

// Starting access to a security-scoped bookmark is granted when its file is
// readable; a plain bookmark grants nothing.
bool startAccessing(const QByteArray& data);

// Whether a path (which may carry escapes) names a readable regular file.
bool isReadableFile(const QString& path);

} // namespace qv::bookmark
