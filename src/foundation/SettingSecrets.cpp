#include "foundation/ReadOnlyFile.h"
#include "foundation/Settings.h"
#include "foundation/SettingsInternal.h"

#include <sys/stat.h>

// The secrets: read from their value or from the file their "_file" key
// names, and checked for a file that gives none and for others reading them.
namespace qv {

using namespace settingsinternal;

namespace {

// The most of a secret's file read; the secret is its first line.
constexpr qint64 kSecretFileLimit = 64 * 1024;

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

void Settings::secretProblems(QList<SettingProblem>& errors, QList<SettingProblem>& warnings) const
{
    // The secrets: a file that gives none, and files others may read.
    const QString s3Secret = QStringLiteral("s3.secret_access_key");
    const bool s3Unsigned
        = !string(QStringLiteral("s3.access_key_id")).isEmpty() && secret(s3Secret).isEmpty();
    const QString uploads
        = QStringLiteral("uploads fail without sending anything until the Agent starts with the secret");
    std::optional<ReadOnlyFile> settingsFile;
    for (const SettingKey& k : Settings::keys()) {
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

} // namespace qv
