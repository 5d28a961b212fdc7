#pragma once

#include "foundation/Settings.h"

#include <QLatin1String>
#include <QString>

#include <optional>
#include <span>

// What the files of Settings share among themselves: the lookups in the table
// of keys (SettingKeys.cpp), the boolean parser, the log of files not read and
// the quoting of values in messages. Nothing outside foundation's settings
// includes it.
namespace qv::settingsinternal {

// A secret's "_file" key: the key with this suffix.
inline constexpr QLatin1String kFileSuffix("_file");

// What a Text key takes beyond its type: one of a few words (any case), or a
// whole number within bounds.
struct SettingRule
{
    const char* key;
    const char* choices; // "|" between the words; nullptr for a number
    qint64 minimum = 0;
    qint64 maximum = 0;
};

// The key's row of the table, or of the Text keys' rules; nullptr for none.
const SettingKey* find(const QString& key);
const SettingRule* findRule(const QString& key);

// Settings whose bad value would weaken the connection's security: such a
// value keeps the Agent from starting. The secrets are checked on their own.
std::span<const char* const> securitySettings();
// Files a setting names that must be readable when it is set.
std::span<const char* const> requiredFiles();
// QUORVANDEL_ variables that are no setting.
std::span<const char* const> otherVariables();
bool listed(const QString& key, std::span<const char* const> names);

// "true", "1", "yes", "on" and their opposites, in any case; none for other text.
std::optional<bool> parseBoolean(const QString& text);

// Says once per file and reason why the settings file, or a file it names
// ("the settings file", "the file of s3.secret_access_key_file"), is not read.
void logIgnored(const QString& what, const QString& path, const QString& reason);

// A text from outside as a message shows it: cut after kShownCharacters.
constexpr qsizetype kShownCharacters = 64;
QString shortened(const QString& text);
// A value from outside as a message shows it: quoted, and cut when long.
QString quoted(const QString& value);

} // namespace qv::settingsinternal
