#include "platform/FileLock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv {

std::optional<FileLock> FileLock::acquire(const QString& path, Mode mode, int timeoutMs, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return std::nullopt;
    }
    const int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int flags = timeoutMs < 0 ? operation : operation | LOCK_NB;
        if (::flock(fd, flags) == 0) {
            return FileLock(fd);
        }
        const int failure = errno;
        if (failure == EINTR) {
            continue;
        }
        if (failure == EWOULDBLOCK && timer.elapsed() < timeoutMs) {
            QThread::msleep(2);
            continue;
        }
        if (error) {
            *error = failure == EWOULDBLOCK ? QStringLiteral("the lock is held by another process")
                                            : QString::fromLocal8Bit(std::strerror(failure));
        }
        ::close(fd);
        return std::nullopt;
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::close(m_fd); // closing the last descriptor releases the lock
    }
}

} // namespace qv
