#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Bookmarks name a file the main app chose. A bookmark is the bytes of a
// binary property list: {"QBookmarkPath": absolute path, "QBookmarkScope":
// "plain" or "security"}. It resolves while the path names an existing file
// and is never reported stale.
namespace qv::bookmark {

enum class Scope { Plain, Security };

inline constexpr const char* kPathKey = "QBookmarkPath";
inline constexpr const char* kScopeKey = "QBookmarkScope";

// Makes a bookmark of a path; a relative path is taken from the current folder.
QByteArray make(const QString& path, Scope scope = Scope::Plain);

// The absolute path a bookmark names, when it names an existing regular file
// (or a link to one); none for anything else (no bookmark, a relative path, a
// folder, a device or pipe, a missing file).
std::optional<QString> resolve(const QByteArray& data);

// The scope a well-formed bookmark carries.
std::optional<Scope> scope(const QByteArray& data);

// Starting access to a security-scoped bookmark is granted when its file is
// readable; a plain bookmark grants nothing.
bool startAccessing(const QByteArray& data);

} // namespace qv::bookmark
