#pragma once

#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>

// The Agent's settings: defaults, then the INI file
// ($XDG_CONFIG_HOME/quorvandel/agent.conf, or the file QUORVANDEL_AGENT_CONFIG
// names), then environment variables QUORVANDEL_<SECTION>_<KEY>. Keys are
// written "section.key" ("s3.bucket").
namespace qv {

// A secret value (a key, a password). It has no conversion to text and no
// debug output: code that needs it says reveal() where it uses it.
class Secret
{
public:
    Secret() = default;
    explicit Secret(QString value)
        : m_value(std::move(value))
    { }
    bool isEmpty() const { return m_value.isEmpty(); }
    const QString& reveal() const { return m_value; }

private:
    QString m_value;
};

struct ReadOnlyFile;

// What a setting's text means; the readers below interpret it.
enum class SettingType {
    Text,
    Boolean, // Settings::boolean
    ByteSize, // Settings::byteSize
    List, // Settings::list
    Path,
    Integer, // Settings::integer, within the key's bounds
};

// One setting the Agent reads.
struct SettingKey
{
    const char* key; // "section.key"
    SettingType type;
    // The default; "" for none.
    const char* defaultValue;
    // A secret: never shown, and also read from the file its "_file" key names.
    bool secret = false;
    // With an empty value the Agent derives the default from the session
    // (applink.socket: see foundation/AppLinkSocket.h).
    bool derived = false;
    // The values an Integer may take.
    qint64 minimum = 0;
    qint64 maximum = 0;
};

// Where a setting's value came from.
enum class SettingOrigin { Default, File, Environment };

// Something wrong with the settings: a value its key does not take, a key or
// a QUORVANDEL_ variable the Agent does not know, a secret others may read.
struct SettingProblem
{
    bool error = false; // else a warning
    // A security setting (s3.secure, the CA files): the Agent does not start.
    bool fatal = false;
    QString key; // the setting, or the unknown key or variable
    // Names the key, the value (never a secret's) and what is allowed.
    QString text;
};

class Settings
{
public:
    // Every setting the Agent reads: the one place a default is written.
    static std::span<const SettingKey> keys();
    // The table's default of a key; empty for a key not in the table.
    static QString defaultValue(const QString& key);

    // Defaults only.
    Settings();
    // The defaults, made once (for a configuration struct's own member defaults).
    static const Settings& defaults();

    // Reads the settings file and the environment the way the Agent does at start-up.
    static Settings load(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // Reads one INI file, then applies the environment's overrides.
    static Settings fromFile(const QString& path,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // The default location of the settings file.
    static QString defaultPath(
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    QString string(const QString& key) const;
    bool boolean(const QString& key) const;
    // A size such as "64MiB", "16M", "1048576"; the fallback when the text is no size.
    qint64 byteSize(const QString& key, qint64 fallback) const;
    // The same with the key's default as the fallback.
    qint64 byteSize(const QString& key) const;
    // An Integer key's value; its default when the text is no whole number
    // or lies outside the key's bounds (the key's default, and 0 for a key
    // that is not an Integer of the table).
    qint64 integer(const QString& key) const;
    // A list written with commas, colons or spaces between its items.
    QStringList list(const QString& key) const;

    // A secret: the key's value, else the first line of the file its "_file" key names.
    Secret secret(const QString& key) const;
    static bool isSecretKey(const QString& key);
    // Why a secret named by its "_file" key is not set: the file cannot be
    // read, or its first line is empty. The text names the setting and the
    // file, never what the file holds. Empty when the secret is given
    // directly, when no file is named, or when the file gives it.
    QString secretProblem(const QString& key) const;
    // Whether the key is one the Agent reads: in the table, or a secret's "_file" key.
    static bool isKnownKey(const QString& key);

    // Changes one value (for tests and tools); secrets too.
    void set(const QString& key, const QString& value);

    // Every key with its value for a log line; secrets show only whether they
    // are set, keys the Agent does not know show no value.
    QString describe() const;

    // The environment variable that overrides a key: "s3.bucket" -> QUORVANDEL_S3_BUCKET.
    static QString environmentName(const QString& key);

    // Where a key's value came from, and the settings file read (empty for none).
    SettingOrigin origin(const QString& key) const;
    QString filePath() const { return m_file; }

    // Every value checked against its key's type and bounds, every key of the
    // file and every QUORVANDEL_ variable against the known ones, and the
    // secrets' files against others reading them. Errors first.
    QList<SettingProblem> problems() const;
    // The settings dump: one line per key, "KEY = VALUE (ORIGIN)", the
    // secrets as set or unset; then one line per problem ("error: ...",
    // "warning: ..."). What `agentctl config` and `--check-config` print.
    QStringList report() const;

private:
    void applyEnvironment(const QProcessEnvironment& environment);
    QString originText(const QString& key) const;
    // The parts of problems(): a value its key does not take (an error); the
    // secrets' errors and warnings; the keys and variables the Agent does not know.
    std::optional<SettingProblem> valueProblem(const SettingKey& k) const;
    void secretProblems(QList<SettingProblem>& errors, QList<SettingProblem>& warnings) const;
    // A warning when others may read where the secret `key` is given; the
    // settings file is opened once, on first need.
    std::optional<SettingProblem> readableSecret(
        const QString& key, std::optional<ReadOnlyFile>& settingsFile) const;
    void unknownNames(QList<SettingProblem>& warnings) const;
    QHash<QString, QString> m_values;
    QHash<QString, SettingOrigin> m_origins;
    QString m_file;
    // QUORVANDEL_ variables that name no setting.
    QStringList m_unknownVariables;
};

// Parses "64MiB", "16 M", "1k", "2GB", "12345", "12345B": the units k, M, G, T
// (with or without "iB" or "B") are powers of 1024. -1 when the text is no size
// or the size does not fit 64 bits.
qint64 parseByteSize(const QString& text);

} // namespace qv
