#include "foundation/AppLinkSocket.h"

#include "foundation/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::applinksocket {

QString defaultFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        return QDir::cleanPath(runtime) + QStringLiteral("/quorvandel");
    }
    return QStringLiteral("/tmp/quorvandel-") + QString::number(static_cast<qulonglong>(::getuid()));
}

QString defaultPath()
{
    return defaultFolder() + QStringLiteral("/com.quorvandel.Agent.socket");
}

QString path(const Settings& settings)
{
    const QString configured = settings.string(QStringLiteral("applink.socket"));
    return configured.isEmpty() ? defaultPath() : QFileInfo(configured).absoluteFilePath();
}

bool servedByThisUser(qintptr socketDescriptor, QString* why)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (socketDescriptor < 0
        || ::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length)
            != 0
        || length != sizeof credentials) {
        if (why) {
            *why = QStringLiteral("who serves it cannot be read");
        }
        return false;
    }
    if (credentials.uid != ::getuid()) {
        if (why) {
            *why = QStringLiteral("it is served by user %1, not by this user (%2)")
                       .arg(credentials.uid)
                       .arg(::getuid());
        }
        return false;
    }
    return true;
}

QString startFailurePath(const QString& socketPath)
{
    return socketPath + QStringLiteral(".start-failure");
}

bool writeStartFailure(const QString& socketPath, const QString& reason)
{
    QFile file(startFailurePath(socketPath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    QString line = reason;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return file.write(line.toUtf8() + '\n') > 0;
}

void clearStartFailure(const QString& socketPath)
{
    QFile::remove(startFailurePath(socketPath));
}

QString startFailure(const QString& socketPath)
{
    constexpr qint64 kLongest = 300;
    const int fd = ::open(QFile::encodeName(startFailurePath(socketPath)).constData(),
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    struct stat info
    { };
    QByteArray bytes(kLongest * 4, Qt::Uninitialized);
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()) {
        got = ::read(fd, bytes.data(), static_cast<size_t>(bytes.size()));
    }
    ::close(fd);
    if (got <= 0) {
        return {};
    }
    bytes.truncate(got);
    QString reason = QString::fromUtf8(bytes).section(QLatin1Char('\n'), 0, 0);
    reason.removeIf([](QChar c) { return !c.isPrint(); });
    return reason.left(kLongest).trimmed();
}

QString instanceLockPath(const QString& socketPath)
{
    return socketPath + QStringLiteral(".instance");
}

bool agentHoldsInstanceLock(const QString& socketPath)
{
    const int fd = ::open(
        QFile::encodeName(instanceLockPath(socketPath)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    int taken;
    do {
        taken = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    const bool held = taken != 0 && errno == EWOULDBLOCK;
    ::close(fd); // drops the shared lock, if it was taken
    return held;
}

} // namespace qv::applinksocket
