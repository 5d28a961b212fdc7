#include "platform/Locations.h"

#include "foundation/AppLinkSocket.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    return applicationSupportDir() + QLatin1Char('/') + QLatin1String(kAgentIdentifier)
        + QStringLiteral("/analytics");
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
    return applinksocket::defaultFolder();
}

QString defaultSocketPath()
{
    return applinksocket::defaultPath();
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
    const auto fail = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return false;
    };
    const auto failErrno = [&fail] { return fail(QString::fromLocal8Bit(std::strerror(errno))); };

    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        return fail(QStringLiteral("no folder named"));
    }
    if (::mkdir(native.constData(), 0700) != 0) {
        if (errno == ENOENT) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
                return failErrno();
            }
        } else if (errno != EEXIST) {
            return failErrno();
        }
    }
    // Checked and fixed through one descriptor that does not follow a link, so
    // that nothing swapped in between the check and the change is changed.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            return fail(QStringLiteral("not a folder (or a link)"));
        }
        return failErrno();
    }
    struct stat st
    { };
    bool ok = true;
    if (::fstat(fd, &st) != 0) {
        ok = failErrno();
    } else if (!S_ISDIR(st.st_mode)) {
        ok = fail(QStringLiteral("not a folder (or a link)"));
    } else if (st.st_uid != ::getuid()) {
        ok = fail(QStringLiteral("owned by another user"));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ok = failErrno();
    }
    ::close(fd);
    return ok;
}

} // namespace qv::locations
