#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// The user defaults of the domain "com.quorvandel.Agent": a per-user key-value
// store kept in an XML property list. Every change is written through at once
// (atomically), so values survive a crash as well as a restart. A missing,
// corrupt or wrongly rooted file reads as empty.
namespace qv {

inline constexpr const char* kDefaultsVersionKey = "com.quorvandel.agent.version";
inline constexpr const char* kDefaultsLoggedInKey = "LoggedIn";
inline constexpr const char* kDefaultsUpcomingMeetingsKey = "com.quorvandel.upcomingmeetings";
inline constexpr const char* kDefaultsDisableAnalyticsKey = "disableAnalytics";

class UserDefaults
{
public:
    // The store in its standard file (see Locations).
    UserDefaults();
    explicit UserDefaults(QString path);

    QVariant object(const QString& key) const;
    // A boolean as it is, a number as whether it is non-zero; anything else
    // (missing, a text, a record) reads false.
    bool boolForKey(const QString& key) const;

    // Writes the whole store to its file, unless the key already holds this
    // very value (equal, of the same types) and the file is up to date.
    void setObject(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value);
    void removeObject(const QString& key);

    // Reads the file again (another process may have changed it).
    void reload();

    const QString& path() const { return m_path; }

private:
    void write();

    QString m_path;
    QVariantMap m_values;
    // Whether the file holds m_values (the last write succeeded).
    bool m_fileIsCurrent = true;
};

} // namespace qv
