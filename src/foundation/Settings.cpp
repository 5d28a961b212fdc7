#include "foundation/Settings.h"

#include "foundation/ReadOnlyFile.h"
#include "foundation/SettingsInternal.h"
#include "foundation/SystemLog.h"

#include <QDir>
#include <QMutex>
#include <QSet>

// Making the settings: the defaults, then the settings file, then the
// environment; and the values as they stand.
namespace qv {

using namespace settingsinternal;

Settings::Settings()
{
    for (const SettingKey& k : Settings::keys()) {
        m_values.insert(QLatin1String(k.key), QLatin1String(k.defaultValue));
        if (k.secret) {
            m_values.insert(QLatin1String(k.key) + kFileSuffix, QString());
        }
    }
}

const Settings& Settings::defaults()
{
    static const Settings values;
    return values;
}

QString Settings::defaultPath(const QProcessEnvironment& environment)
{
    QString config = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/quorvandel/agent.conf");
}

Settings Settings::load(const QProcessEnvironment& environment)
{
    QString path = environment.value(QStringLiteral("QUORVANDEL_AGENT_CONFIG"));
    if (path.isEmpty()) {
        path = defaultPath(environment);
    }
    return fromFile(path, environment);
}

namespace {

// The largest settings file read; a bigger one is no settings file.
constexpr qint64 kSettingsFileLimit = 1024 * 1024;

// The bytes of the settings file, none when it is missing or is no file to
// read (a FIFO, a device, a folder, one over the limit), which is logged.
std::optional<QByteArray> readSettingsFile(const QString& path)
{
    const QString what = QStringLiteral("the settings file");
    const ReadOnlyFile file = openReadOnly(path, FileOrigin::Named);
    if (!file.isOpen()) {
        if (!file.isMissing()) {
            logIgnored(what, path, file.problem);
        }
        return std::nullopt;
    }
    bool complete = false;
    QString problem;
    std::optional<QByteArray> bytes
        = readUpTo(file.descriptor.get(), kSettingsFileLimit, file.status.st_size, &complete, &problem);
    if (!bytes) {
        logIgnored(what, path, problem);
    } else if (!complete) {
        logIgnored(what, path, QStringLiteral("it holds more than %1 bytes").arg(kSettingsFileLimit));
        bytes.reset();
    }
    return bytes;
}

// Reads "key = value" lines under "[section]" headers. Values are taken as
// they stand (trimmed; one pair of surrounding double quotes removed), with no
// escapes, no list splitting and no comments after a value, so that a secret
// or a path with ";", ",", "\\" or "#" in it arrives unchanged. Lines starting
// with ";" or "#" are comments. Keys before any header, or under "[General]",
// are taken as written ("s3.bucket = x").
QHash<QString, QString> readIni(const QString& path)
{
    QHash<QString, QString> values;
    const std::optional<QByteArray> bytes = readSettingsFile(path);
    if (!bytes) {
        return values;
    }
    QString section;
    for (const QByteArray& text : bytes->split('\n')) {
        const QString line = QString::fromUtf8(text).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            if (section == QLatin1String("general")) {
                section.clear();
            }
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            continue;
        }
        const QString name = line.left(equals).trimmed().toLower();
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
            value = value.mid(1, value.size() - 2);
        }
        values.insert(section.isEmpty() ? name : section + QLatin1Char('.') + name, value);
    }
    return values;
}

} // namespace

namespace settingsinternal {

// Says once per file and reason why the settings file, or a file it names
// ("the settings file", "the file of s3.secret_access_key_file"), is not read.
void logIgnored(const QString& what, const QString& path, const QString& reason)
{
    static QMutex mutex;
    static QSet<QString> logged;
    {
        const QMutexLocker lock(&mutex);
        const QString key = what + QChar(0) + path + QChar(0) + reason;
        if (logged.contains(key)) {
            return;
        }
        logged.insert(key);
    }
    systemLog(QStringLiteral("AGENT: ignoring %1 %2: %3").arg(what, path, reason));
}

} // namespace settingsinternal

Settings Settings::fromFile(const QString& path, const QProcessEnvironment& environment)
{
    Settings settings;
    settings.m_file = path;
    const QHash<QString, QString> values = readIni(path);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        settings.m_values.insert(it.key(), it.value());
        settings.m_origins.insert(it.key(), SettingOrigin::File);
    }
    settings.applyEnvironment(environment);
    return settings;
}

void Settings::applyEnvironment(const QProcessEnvironment& environment)
{
    const QStringList keys = m_values.keys();
    for (const QString& key : keys) {
        const QString name = environmentName(key);
        if (environment.contains(name)) {
            m_values.insert(key, environment.value(name));
            m_origins.insert(key, SettingOrigin::Environment);
        }
    }
    QSet<QString> known;
    for (const SettingKey& k : Settings::keys()) {
        known.insert(environmentName(QLatin1String(k.key)));
        if (k.secret) {
            known.insert(environmentName(QLatin1String(k.key) + kFileSuffix));
        }
    }
    for (const char* other : otherVariables()) {
        known.insert(QLatin1String(other));
    }
    const QStringList names = environment.keys();
    for (const QString& name : names) {
        if (name.startsWith(QLatin1String("QUORVANDEL_")) && !known.contains(name)) {
            m_unknownVariables << name;
        }
    }
    m_unknownVariables.sort();
}

QString Settings::string(const QString& key) const
{
    return m_values.value(key);
}

void Settings::set(const QString& key, const QString& value)
{
    m_values.insert(key, value);
}

SettingOrigin Settings::origin(const QString& key) const
{
    return m_origins.value(key, SettingOrigin::Default);
}

} // namespace qv
