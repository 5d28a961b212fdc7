#include "foundation/AppLinkSocket.h"

#include "foundation/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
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
