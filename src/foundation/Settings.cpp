#include "foundation/Settings.h"

#include "foundation/ReadOnlyFile.h"
#include "foundation/SystemLog.h"

#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace qv {
namespace {

using T = SettingType;

// clang-format off
constexpr SettingKey kKeys[] {
    {"s3.access_key_id", T::Text, ""},
    {"s3.secret_access_key", T::Text, "", true},
    {"s3.credential_process", T::Text, ""},
    {"s3.bucket", T::Text, "quorvandel"},
    {"s3.endpoint", T::Text, "s3.amazonaws.com"},
    {"s3.secure", T::Boolean, "true"},
    {"s3.addressing", T::Text, "virtual"},
    {"s3.signature", T::Text, "v2"},
    {"s3.region", T::Text, "us-east-1"},
    {"s3.multipart_threshold", T::ByteSize, "64MiB"},
    {"s3.part_size", T::ByteSize, "16MiB"},
    {"s3.parts_in_flight", T::Integer, "8", false, false, 1, 32},
    {"s3.items_in_flight", T::Integer, "4", false, false, 1, 16},
    {"s3.ca_file", T::Path, ""},
    {"s3.max_rate", T::ByteSize, "0"},
    {"s3.max_rate_in_meeting", T::ByteSize, "0"},
    {"upload.retry_delay_ms", T::Text, "45000"},
    {"analytics.write_key", T::Text, "", true},
    {"analytics.base_url", T::Text, "https://api.segment.io"},
    {"lookup.dig", T::Path, "/usr/bin/dig"},
    {"lookup.resolver", T::Text, "resolver1.opendns.com"},
    {"lookup.special_name", T::Text, "myip.opendns.com"},
    {"lookup.geolocation_host", T::Text, "ipinfo.io"},
    {"lookup.ca_file", T::Path, ""},
    {"app.main_app_command", T::Text, "quorvandel"},
    {"app.application_group", T::Text, "com.quorvandel"},
    {"applink.socket", T::Path, "", false, true},
    {"applink.allowed_executables", T::List, ""},
    {"appearance.mode", T::Text, "auto"},
    {"network.reachability", T::Text, "auto"},
};
// clang-format on

const QLatin1String kFileSuffix("_file");

const SettingKey* find(const QString& key)
{
    const auto* found = std::find_if(
        std::begin(kKeys), std::end(kKeys), [&](const SettingKey& k) { return key == QLatin1String(k.key); });
    return found == std::end(kKeys) ? nullptr : found;
}

} // namespace

std::span<const SettingKey> Settings::keys()
{
    return kKeys;
}

QString Settings::defaultValue(const QString& key)
{
    const SettingKey* found = find(key);
    return found ? QString::fromLatin1(found->defaultValue) : QString();
}

Settings::Settings()
{
    for (const SettingKey& k : kKeys) {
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
// The most of a secret's file read; the secret is its first line.
constexpr qint64 kSecretFileLimit = 64 * 1024;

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

qint64 Settings::byteSize(const QString& key) const
{
    return byteSize(key, parseByteSize(defaultValue(key)));
}

qint64 Settings::integer(const QString& key) const
{
    const SettingKey* found = find(key);
    if (!found || found->type != T::Integer) {
        return 0;
    }
    bool ok = false;
    const qint64 value = string(key).trimmed().toLongLong(&ok);
    if (ok && value >= found->minimum && value <= found->maximum) {
        return value;
    }
    return QString::fromLatin1(found->defaultValue).toLongLong();
}

QStringList Settings::list(const QString& key) const
{
    static const QRegularExpression separators(QStringLiteral("[,:\\s]+"));
    return string(key).split(separators, Qt::SkipEmptyParts);
}

bool Settings::isSecretKey(const QString& key)
{
    const SettingKey* found = find(key);
    return found && found->secret;
}

namespace {

// The first line of a secret's file, trimmed; none, with the reason in
// problem (where given), when the file cannot be read. Opened as every file a
// setting names: a FIFO there never holds the Agent up.
std::optional<QString> readSecretFile(const QString& path, QString* problem)
{
    const ReadOnlyFile file = openReadOnly(path, FileOrigin::Named);
    if (!file.isOpen()) {
        // A missing file leaves problem empty: it is no more than unset.
        if (problem && !file.isMissing()) {
            *problem = file.problem;
        }
        return std::nullopt;
    }
    QString readProblem;
    const std::optional<QByteArray> bytes
        = readUpTo(file.descriptor.get(), kSecretFileLimit, 0, nullptr, &readProblem);
    if (!bytes) {
        if (problem) {
            *problem = readProblem;
        }
        return std::nullopt;
    }
    const qsizetype end = bytes->indexOf('\n');
    return QString::fromUtf8(end < 0 ? *bytes : bytes->left(end)).trimmed();
}

} // namespace

Secret Settings::secret(const QString& key) const
{
    const QString direct = string(key);
    if (!direct.isEmpty()) {
        return Secret(direct);
    }
    const QString path = string(key + kFileSuffix);
    if (path.isEmpty()) {
        return {};
    }
    QString problem;
    const std::optional<QString> value = readSecretFile(path, &problem);
    if (!value) {
        if (!problem.isEmpty()) {
            logIgnored(QStringLiteral("the file of ") + key + kFileSuffix, path, problem);
        }
        return {};
    }
    return Secret(*value);
}

QString Settings::secretProblem(const QString& key) const
{
    if (!string(key).isEmpty()) {
        return {};
    }
    const QString fileKey = key + kFileSuffix;
    const QString path = string(fileKey);
    if (path.isEmpty()) {
        return {};
    }
    // Read as secret() reads it; only the file's name and the reason are told.
    QString problem;
    const std::optional<QString> value = readSecretFile(path, &problem);
    if (!value) {
        return QStringLiteral("%1 %2 cannot be read (%3): %4 is not set")
            .arg(fileKey, path, problem.isEmpty() ? QStringLiteral("no such file") : problem, key);
    }
    if (value->isEmpty()) {
        return QStringLiteral("%1 %2 holds nothing on its first line: %3 is not set").arg(fileKey, path, key);
    }
    return {};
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
    if (find(key)) {
        return true;
    }
    return key.endsWith(kFileSuffix) && isSecretKey(key.chopped(kFileSuffix.size()));
}

} // namespace qv
