#include "platform/Locations.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::locations {
namespace {

QString absoluteEnv(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
}

QString uidSuffix()
{
    return QString::number(static_cast<qulonglong>(::getuid()));
}

} // namespace

QString configDir()
{
    QString base = absoluteEnv("XDG_CONFIG_HOME");
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/quorvandel");
}

QString userDefaultsPath()
{
    return configDir() + QLatin1Char('/') + QLatin1String(kAgentIdentifier) + QStringLiteral(".plist");
}

QString applicationSupportDir()
{
    QString base = absoluteEnv("XDG_DATA_HOME");
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.local/share");
    }
    return base;
}

QString analyticsPath()
{
    return applicationSupportDir() + QLatin1Char('/') + QLatin1String(kAgentIdentifier) + QStringLiteral("/analytics");
}

QString anonymousIdPath()
{
    return applicationSupportDir() + QStringLiteral("/segmentio.anonymousId");
}

std::optional<QString> sharedContainer(const QString& applicationGroup)
{
    // A group name becomes one folder name; anything that could leave the
    // data folder is no group.
    if (applicationGroup.isEmpty() || applicationGroup.contains(QLatin1Char('/'))
        || applicationGroup == QLatin1String(".") || applicationGroup == QLatin1String("..")
        || applicationGroup.contains(QChar(0))) {
        return std::nullopt;
    }
    return applicationSupportDir() + QLatin1Char('/') + applicationGroup;
}

QString socketDir()
{
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return runtime + QStringLiteral("/quorvandel");
    }
    return QStringLiteral("/tmp/quorvandel-") + uidSuffix();
}

QString defaultSocketPath()
{
    return socketDir() + QLatin1Char('/') + QLatin1String(kAgentIdentifier) + QStringLiteral(".socket");
}

QString temporaryDir()
{
    QString base = absoluteEnv("TMPDIR");
    if (base.isEmpty()) {
        base = QStringLiteral("/tmp");
    }
    const QString dir = base + QStringLiteral("/quorvandel-") + uidSuffix();
    return ensurePrivateDirectory(dir) ? dir : QString();
}

bool ensurePrivateDirectory(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) {
            if (error) {
                *error = QString::fromLocal8Bit(std::strerror(errno));
            }
            return false;
        }
        const QString parent = QFileInfo(path).absolutePath();
        QDir().mkpath(parent);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            if (error) {
                *error = QString::fromLocal8Bit(std::strerror(errno));
            }
            return false;
        }
        if (::lstat(native.constData(), &st) != 0) {
            if (error) {
                *error = QString::fromLocal8Bit(std::strerror(errno));
            }
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) {
            *error = QStringLiteral("not a folder (or a link)");
        }
        return false;
    }
    if (st.st_uid != ::getuid()) {
        if (error) {
            *error = QStringLiteral("owned by another user");
        }
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        if (error) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    }
    return true;
}

} // namespace qv::locations
