#include "foundation/Settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace qv {
namespace {

struct Default
{
    const char* key;
    const char* value;
};

// Every setting the Agent reads, with its default. "applink.socket" is empty
// here: the socket's default place depends on the session (see Locations).
constexpr std::array kDefaults {
    Default {"s3.access_key_id", ""},
    Default {"s3.secret_access_key", ""},
    Default {"s3.secret_access_key_file", ""},
    Default {"s3.bucket", "quorvandel"},
    Default {"s3.endpoint", "s3.amazonaws.com"},
    Default {"s3.secure", "true"},
    Default {"s3.addressing", "virtual"},
    Default {"s3.signature", "v2"},
    Default {"s3.region", "us-east-1"},
    Default {"s3.multipart_threshold", "64MiB"},
    Default {"s3.part_size", "16MiB"},
    Default {"s3.ca_file", ""},
    Default {"analytics.write_key", ""},
    Default {"analytics.write_key_file", ""},
    Default {"analytics.base_url", "https://api.segment.io"},
    Default {"lookup.dig", "/usr/bin/dig"},
    Default {"lookup.resolver", "resolver1.opendns.com"},
    Default {"lookup.special_name", "myip.opendns.com"},
    Default {"lookup.geolocation_host", "ipinfo.io"},
    Default {"app.main_app_command", "quorvandel"},
    Default {"app.application_group", "com.quorvandel"},
    Default {"applink.socket", ""},
    Default {"applink.allowed_executables", ""},
    Default {"appearance.mode", "auto"},
    Default {"network.reachability", "auto"},
};

constexpr std::array kSecretKeys {"s3.secret_access_key", "analytics.write_key"};

} // namespace

Settings::Settings()
{
    for (const Default& d : kDefaults) {
        m_values.insert(QLatin1String(d.key), QLatin1String(d.value));
    }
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

// Reads "key = value" lines under "[section]" headers. Values are taken as
// they stand (trimmed; one pair of surrounding double quotes removed), with no
// escapes, no list splitting and no comments after a value, so that a secret
// or a path with ";", ",", "\\" or "#" in it arrives unchanged. Lines starting
// with ";" or "#" are comments. Keys before any header, or under "[General]",
// are taken as written ("s3.bucket = x").
QHash<QString, QString> readIni(const QString& path)
{
    QHash<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return values;
    }
    QString section;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(1024 * 1024)).trimmed();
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

Settings Settings::fromFile(const QString& path, const QProcessEnvironment& environment)
{
    Settings settings;
    const QHash<QString, QString> values = readIni(path);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        settings.m_values.insert(it.key(), it.value());
    }
    settings.applyEnvironment(environment);
    return settings;
}

QString Settings::environmentName(const QString& key)
{
    QString name = key.toUpper();
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("QUORVANDEL_") + name;
}

void Settings::applyEnvironment(const QProcessEnvironment& environment)
{
    const QStringList keys = m_values.keys();
    for (const QString& key : keys) {
        const QString name = environmentName(key);
        if (environment.contains(name)) {
            m_values.insert(key, environment.value(name));
        }
    }
}

QString Settings::string(const QString& key) const
{
    return m_values.value(key);
}

bool Settings::boolean(const QString& key) const
{
    const QString v = string(key).trimmed().toLower();
    return v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes")
        || v == QLatin1String("on");
}

qint64 parseByteSize(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*([0-9]{1,15})\\s*(?:([kmgt])(?:i?b)?|b)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return -1;
    }
    qint64 value = match.captured(1).toLongLong();
    const QString unit = match.captured(2).toLower();
    const int shift = unit == QLatin1String("k") ? 10
        : unit == QLatin1String("m")             ? 20
        : unit == QLatin1String("g")             ? 30
        : unit == QLatin1String("t")             ? 40
                                                 : 0;
    if (shift > 0 && value > (std::numeric_limits<qint64>::max() >> shift)) {
        return -1;
    }
    return value << shift;
}

qint64 Settings::byteSize(const QString& key, qint64 fallback) const
{
    const qint64 size = parseByteSize(string(key));
    return size < 0 ? fallback : size;
}

QStringList Settings::list(const QString& key) const
{
    static const QRegularExpression separators(QStringLiteral("[,:\\s]+"));
    return string(key).split(separators, Qt::SkipEmptyParts);
}

bool Settings::isSecretKey(const QString& key)
{
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(),
        [&](const char* secret) { return key == QLatin1String(secret); });
}

QStringList Settings::secretKeys()
{
    QStringList keys;
    for (const char* key : kSecretKeys) {
        keys << QLatin1String(key);
    }
    return keys;
}

Secret Settings::secret(const QString& key) const
{
    const QString direct = string(key);
    if (!direct.isEmpty()) {
        return Secret(direct);
    }
    const QString path = string(key + QStringLiteral("_file"));
    if (path.isEmpty()) {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return Secret(QString::fromUtf8(file.readLine(64 * 1024)).trimmed());
}

void Settings::set(const QString& key, const QString& value)
{
    m_values.insert(key, value);
}

QString Settings::describe() const
{
    QStringList keys = m_values.keys();
    keys.sort();
    QStringList parts;
    for (const QString& key : keys) {
        const QString value = m_values.value(key);
        if (isSecretKey(key)) {
            // Set means usable: given directly or read from its file.
            parts << key + QStringLiteral("=")
                    + (secret(key).isEmpty() ? QStringLiteral("(unset)") : QStringLiteral("(set)"));
        } else if (!isKnownKey(key)) {
            // A misspelt key may well hold a secret: name it, never show it.
            parts << key + QStringLiteral("=(not a setting)");
        } else {
            parts << key + QStringLiteral("=") + value;
        }
    }
    return parts.join(QLatin1Char(' '));
}

bool Settings::isKnownKey(const QString& key)
{
    return std::any_of(
        kDefaults.begin(), kDefaults.end(), [&](const Default& d) { return key == QLatin1String(d.key); });
}

} // namespace qv
