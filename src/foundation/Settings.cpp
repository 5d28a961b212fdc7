#include "foundation/Settings.h"

#include "foundation/AppLinkSocket.h"
#include "foundation/ReadOnlyFile.h"
#include "foundation/SystemLog.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <vector>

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
    {"s3.low_speed_seconds", T::Integer, "60", false, false, 1, 3600},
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
    {"log.level", T::Text, "info"},
};
// clang-format on

// What a Text key takes beyond its type: one of a few words (any case), or a
// whole number within bounds.
struct SettingRule
{
    const char* key;
    const char* choices; // "|" between the words; nullptr for a number
    qint64 minimum = 0;
    qint64 maximum = 0;
};

// clang-format off
constexpr SettingRule kRules[] {
    {"s3.addressing", "virtual|path"},
    {"s3.signature", "v2|v4"},
    {"upload.retry_delay_ms", nullptr, 1, 3600 * 1000},
    {"appearance.mode", "auto|light|dark"},
    {"network.reachability", "auto|reachable|unreachable"},
    {"log.level", "error|warning|info|debug"},
};
// clang-format on

// Settings whose bad value would weaken the connection's security: such a
// value keeps the Agent from starting. The secrets are checked on their own.
constexpr const char* kSecuritySettings[] {"s3.secure", "s3.ca_file", "lookup.ca_file"};
// Files a setting names that must be readable when it is set.
constexpr const char* kRequiredFiles[] {"s3.ca_file", "lookup.ca_file"};

// QUORVANDEL_ variables that are no setting.
constexpr const char* kOtherVariables[] {"QUORVANDEL_AGENT_CONFIG", "QUORVANDEL_DEBUG_POST_LAUNCH_ACTION"};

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
    settings.m_file = path;
    const QHash<QString, QString> values = readIni(path);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        settings.m_values.insert(it.key(), it.value());
        settings.m_origins.insert(it.key(), SettingOrigin::File);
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
            m_origins.insert(key, SettingOrigin::Environment);
        }
    }
    QSet<QString> known;
    for (const SettingKey& k : kKeys) {
        known.insert(environmentName(QLatin1String(k.key)));
        if (k.secret) {
            known.insert(environmentName(QLatin1String(k.key) + kFileSuffix));
        }
    }
    for (const char* other : kOtherVariables) {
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

namespace {

std::optional<bool> parseBoolean(const QString& text)
{
    const QString v = text.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes")
        || v == QLatin1String("on")) {
        return true;
    }
    if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("no")
        || v == QLatin1String("off")) {
        return false;
    }
    return std::nullopt;
}

} // namespace

bool Settings::boolean(const QString& key) const
{
    // A value that is no boolean ("ture") reads as the key's default, never
    // as false: s3.secure must not turn TLS off by a typo.
    if (const std::optional<bool> value = parseBoolean(string(key))) {
        return *value;
    }
    return parseBoolean(defaultValue(key)).value_or(false);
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

SettingOrigin Settings::origin(const QString& key) const
{
    return m_origins.value(key, SettingOrigin::Default);
}

QString Settings::originText(const QString& key) const
{
    switch (origin(key)) {
    case SettingOrigin::File:
        return QStringLiteral("file ") + m_file;
    case SettingOrigin::Environment:
        return QStringLiteral("environment ") + environmentName(key);
    case SettingOrigin::Default:
        break;
    }
    return QStringLiteral("default");
}

namespace {

// A value from outside as a message shows it: quoted, and cut when long.
QString quoted(const QString& value)
{
    constexpr qsizetype kShown = 64;
    return QLatin1Char('"') + (value.size() > kShown ? value.left(kShown) + QStringLiteral("...") : value)
        + QLatin1Char('"');
}

const SettingRule* findRule(const QString& key)
{
    const auto* found = std::find_if(std::begin(kRules), std::end(kRules),
        [&](const SettingRule& r) { return key == QLatin1String(r.key); });
    return found == std::end(kRules) ? nullptr : found;
}

bool listed(const QString& key, std::span<const char* const> names)
{
    return std::any_of(
        names.begin(), names.end(), [&](const char* name) { return key == QLatin1String(name); });
}

// What a key takes, in words; empty when any text will do.
QString allowedValues(const SettingKey& key)
{
    switch (key.type) {
    case T::Boolean:
        return QStringLiteral("true or false (also 1/0, yes/no, on/off)");
    case T::ByteSize:
        return QStringLiteral("a number of bytes with an optional unit k, M, G or T (powers of 1024), "
                              "such as 64MiB, 16M or 1048576");
    case T::Integer:
        return QStringLiteral("a whole number from %1 to %2").arg(key.minimum).arg(key.maximum);
    case T::Text:
    case T::List:
    case T::Path:
        break;
    }
    if (const SettingRule* rule = findRule(QLatin1String(key.key))) {
        if (rule->choices) {
            return QStringLiteral("one of ")
                + QString::fromLatin1(rule->choices).split(QLatin1Char('|')).join(QStringLiteral(", "));
        }
        return QStringLiteral("a whole number from %1 to %2").arg(rule->minimum).arg(rule->maximum);
    }
    return {};
}

bool takes(const SettingKey& key, const QString& value)
{
    switch (key.type) {
    case T::Boolean:
        return parseBoolean(value).has_value();
    case T::ByteSize:
        return parseByteSize(value) >= 0;
    case T::Integer: {
        bool ok = false;
        const qint64 number = value.trimmed().toLongLong(&ok);
        return ok && number >= key.minimum && number <= key.maximum;
    }
    case T::Text:
    case T::List:
    case T::Path:
        break;
    }
    const SettingRule* rule = findRule(QLatin1String(key.key));
    if (!rule) {
        return true;
    }
    if (rule->choices) {
        return QString::fromLatin1(rule->choices)
            .split(QLatin1Char('|'))
            .contains(value.trimmed(), Qt::CaseInsensitive);
    }
    bool ok = false;
    const qint64 number = value.trimmed().toLongLong(&ok);
    return ok && number >= rule->minimum && number <= rule->maximum;
}

// The edit distance of two names, for the nearest known key of a misspelt one.
qsizetype editDistance(const QString& a, const QString& b)
{
    std::vector<qsizetype> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) {
        row[size_t(j)] = j;
    }
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1,
                diagonal + (a[i - 1].toLower() == b[j - 1].toLower() ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

// Every key the Agent reads, secrets' "_file" keys included.
QStringList knownKeys()
{
    QStringList keys;
    for (const SettingKey& k : kKeys) {
        keys << QLatin1String(k.key);
        if (k.secret) {
            keys << QLatin1String(k.key) + kFileSuffix;
        }
    }
    return keys;
}

// The known name nearest to a misspelt one: one that holds each of its words
// ("secret_key" in "secret_access_key") first, else the fewest edits away.
QString nearest(const QString& name, const QStringList& candidates)
{
    static const QRegularExpression separators(QStringLiteral("[._]+"));
    const QStringList words = name.split(separators, Qt::SkipEmptyParts);
    const auto holdsEveryWord = [&](const QString& candidate) {
        return std::all_of(words.cbegin(), words.cend(),
            [&](const QString& word) { return candidate.contains(word, Qt::CaseInsensitive); });
    };
    QString best;
    std::pair<bool, qsizetype> bestScore {true, std::numeric_limits<qsizetype>::max()};
    for (const QString& candidate : candidates) {
        const std::pair<bool, qsizetype> score {!holdsEveryWord(candidate), editDistance(name, candidate)};
        if (score < bestScore) {
            bestScore = score;
            best = candidate;
        }
    }
    return best;
}

// Whether the group or others may read the file: its mode when they may.
std::optional<mode_t> readableByOthers(const ReadOnlyFile& file)
{
    if (!file.isOpen() || (file.status.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return std::nullopt;
    }
    return file.status.st_mode & 07777;
}

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode), 4, 8, QLatin1Char('0'));
}

} // namespace

QList<SettingProblem> Settings::problems() const
{
    QList<SettingProblem> errors;
    QList<SettingProblem> warnings;
    for (const SettingKey& k : kKeys) {
        if (!k.secret) {
            if (auto problem = valueProblem(k)) {
                errors.append(std::move(*problem));
            }
        }
    }
    secretProblems(errors, warnings);
    unknownNames(warnings);
    return errors + warnings;
}

std::optional<SettingProblem> Settings::valueProblem(const SettingKey& k) const
{
    const QString key = QLatin1String(k.key);
    const QString value = string(key);
    const bool fatal = listed(key, kSecuritySettings);
    if (!takes(k, value)) {
        return SettingProblem {true, fatal, key,
            QStringLiteral("%1 %2 (from %3) is not allowed: %4 takes %5; %6")
                .arg(key, quoted(value), originText(key), key, allowedValues(k),
                    fatal ? QStringLiteral("the Agent does not start")
                          : QStringLiteral("the default %1 is used").arg(quoted(defaultValue(key))))};
    }
    if (!listed(key, kRequiredFiles) || value.isEmpty()) {
        return std::nullopt;
    }
    const ReadOnlyFile file = openReadOnly(value, FileOrigin::Named);
    if (file.isOpen()) {
        return std::nullopt;
    }
    return SettingProblem {true, true, key,
        QStringLiteral("%1 %2 (from %3) cannot be read (%4): %1 takes a readable file; "
                       "the Agent does not start")
            .arg(key, value, originText(key),
                file.isMissing() ? QStringLiteral("no such file") : file.problem)};
}

void Settings::secretProblems(QList<SettingProblem>& errors, QList<SettingProblem>& warnings) const
{
    // The secrets: a file that gives none, and files others may read.
    const QString s3Secret = QStringLiteral("s3.secret_access_key");
    const bool s3Unsigned
        = !string(QStringLiteral("s3.access_key_id")).isEmpty() && secret(s3Secret).isEmpty();
    const QString uploads
        = QStringLiteral("uploads fail without sending anything until the Agent starts with the secret");
    std::optional<ReadOnlyFile> settingsFile;
    for (const SettingKey& k : kKeys) {
        if (!k.secret) {
            continue;
        }
        const QString key = QLatin1String(k.key);
        const QString problem = secretProblem(key);
        if (!problem.isEmpty()) {
            const QString cost = key == s3Secret ? (s3Unsigned ? uploads : QString())
                : key == QLatin1String("analytics.write_key")
                ? QStringLiteral("analytics are kept and not sent")
                : QString();
            errors.append(
                {true, false, key, problem + (cost.isEmpty() ? QString() : QStringLiteral("; ") + cost)});
        }
        if (auto readable = readableSecret(key, settingsFile)) {
            warnings.append(std::move(*readable));
        }
    }
    if (s3Unsigned && secretProblem(s3Secret).isEmpty()) {
        errors.append({true, false, s3Secret,
            QStringLiteral("s3.access_key_id is set but s3.secret_access_key is not; ") + uploads});
    }
}

std::optional<SettingProblem> Settings::readableSecret(
    const QString& key, std::optional<ReadOnlyFile>& settingsFile) const
{
    const QString fileKey = key + kFileSuffix;
    if (string(key).isEmpty()) {
        if (string(fileKey).isEmpty()) {
            return std::nullopt;
        }
        const auto mode = readableByOthers(openReadOnly(string(fileKey), FileOrigin::Named));
        if (!mode) {
            return std::nullopt;
        }
        return SettingProblem {false, false, fileKey,
            QStringLiteral("%1 %2 may be read by others (mode %3): chmod 600 %2")
                .arg(fileKey, string(fileKey), modeText(*mode))};
    }
    if (origin(key) != SettingOrigin::File) {
        return std::nullopt;
    }
    if (!settingsFile) {
        settingsFile = openReadOnly(m_file, FileOrigin::Named);
    }
    const auto mode = readableByOthers(*settingsFile);
    if (!mode) {
        return std::nullopt;
    }
    return SettingProblem {false, false, key,
        QStringLiteral("the settings file %1 holds %2 and others may read it (mode %3): "
                       "chmod 600 it, or give the secret through %4")
            .arg(m_file, key, modeText(*mode), fileKey)};
}

void Settings::unknownNames(QList<SettingProblem>& warnings) const
{
    // Keys and variables the Agent does not know: most often a misspelling.
    const QStringList known = knownKeys();
    QStringList keys = m_values.keys();
    keys.sort();
    for (const QString& key : keys) {
        if (!isKnownKey(key)) {
            warnings.append({false, false, key,
                QStringLiteral("%1 (from %2) is not a setting and is ignored; the nearest setting is %3")
                    .arg(key, originText(key), nearest(key, known))});
        }
    }
    QStringList variables;
    for (const QString& key : known) {
        variables << environmentName(key);
    }
    for (const QString& name : m_unknownVariables) {
        warnings.append({false, false, name,
            QStringLiteral("the variable %1 is not a setting and is ignored; the nearest is %2")
                .arg(name, nearest(name, variables))});
    }
}

QStringList Settings::report() const
{
    QStringList lines;
    if (!m_file.isEmpty()) {
        lines << QStringLiteral("settings file: %1%2")
                     .arg(m_file, QFileInfo::exists(m_file) ? QString() : QStringLiteral(" (there is none)"));
    }
    for (const SettingKey& k : kKeys) {
        const QString key = QLatin1String(k.key);
        if (k.derived && string(key).isEmpty()) {
            // What the Agent derives from the session for an empty value.
            lines
                << QStringLiteral("%1 = \"\" (%2: %3)").arg(key, originText(key), applinksocket::path(*this));
            continue;
        }
        if (k.secret) {
            const QString fileKey = key + kFileSuffix;
            const QString from = !string(key).isEmpty() ? originText(key)
                : !string(fileKey).isEmpty()            ? QStringLiteral("the file of ") + fileKey
                                                        : QStringLiteral("default");
            lines << QStringLiteral("%1 = %2 (%3)")
                         .arg(key, secret(key).isEmpty() ? QStringLiteral("unset") : QStringLiteral("set"),
                             from);
            lines
                << QStringLiteral("%1 = %2 (%3)").arg(fileKey, quoted(string(fileKey)), originText(fileKey));
            continue;
        }
        lines << QStringLiteral("%1 = %2 (%3)").arg(key, quoted(string(key)), originText(key));
    }
    const QList<SettingProblem> found = problems();
    for (const SettingProblem& problem : found) {
        lines << (problem.error ? QStringLiteral("error: ") : QStringLiteral("warning: ")) + problem.text;
    }
    return lines;
}

} // namespace qv
