#include "platform/InstanceLock.h"

#include "foundation/AppLinkSocket.h"
#include "platform/Locations.h"
#include "platform/SocketFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool InstanceLock::isIntact() const
{
    if (m_fd < 0) {
        return false;
    }
    struct stat held
    { };
    struct stat atPath
    { };
    return ::fstat(m_fd, &held) == 0 && ::lstat(QFile::encodeName(m_path).constData(), &atPath) == 0
        && held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino;
}

InstanceLock::Result InstanceLock::reacquire(QString* error)
{
    const QString path = m_path;
    release();
    return acquire(path, error);
}

QString InstanceLock::lockPathFor(const QString& socketPath)
{
    return applinksocket::instanceLockPath(socketPath);
}

InstanceLock::Result InstanceLock::acquire(const QString& lockPath, QString* error)
{
    if (m_fd >= 0) {
        return Result::Acquired;
    }
    const QString folder = QFileInfo(lockPath).absolutePath();
    QString reason;
    // The folder is checked before anything is made in it: one that another
    // user made, opened to others or replaced by a link is refused untouched.
    const bool usable = QFileInfo::exists(folder) ? socketfile::folderIsPrivate(folder, &reason)
                                                  : locations::ensurePrivateDirectory(folder, &reason);
    if (!usable) {
        if (error) {
            *error = folder + QStringLiteral(": ") + reason;
        }
        return Result::Failed;
    }
    const int fd
        = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) {
            *error = lockPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        }
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return Result::HeldByAnother;
        }
        if (error) {
            *error = lockPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
        }
        return Result::Failed;
    }
    m_fd = fd;
    m_path = lockPath;
    return Result::Acquired;
}

} // namespace qv
