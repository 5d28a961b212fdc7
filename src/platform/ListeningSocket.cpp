#include "platform/ListeningSocket.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv {
namespace {

// Connections the kernel queues before the Agent takes them.
constexpr int kBacklog = 128;

bool fail(QString* error, const QString& what)
{
    if (error) {
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return false;
}

} // namespace

ListeningSocket::~ListeningSocket()
{
    close();
}

bool ListeningSocket::listen(const QString& path, QString* error)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        if (error) {
            *error = QStringLiteral("the socket path %1 is empty or too long").arg(path);
        }
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(error, QStringLiteral("cannot make a socket"));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const bool ok = fail(error, QStringLiteral("cannot bind %1").arg(path));
        ::close(fd);
        return ok;
    }
    if (::listen(fd, kBacklog) != 0) {
        const bool ok = fail(error, QStringLiteral("cannot listen on %1").arg(path));
        ::close(fd);
        ::unlink(name.constData());
        return ok;
    }
    m_descriptor = fd;
    m_path = path;
    noteFile();
    return true;
}

bool ListeningSocket::adopt(int descriptor, QString* error)
{
    close();
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    sockaddr_un address {};
    socklen_t addressLength = sizeof address;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM
        || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0
        || address.sun_family != AF_UNIX) {
        if (error) {
            *error = QStringLiteral("descriptor %1 is no Unix stream socket").arg(descriptor);
        }
        return false;
    }
    length = sizeof listening;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        if (error) {
            *error = QStringLiteral("descriptor %1 is not listening").arg(descriptor);
        }
        return false;
    }
    const qsizetype pathLength = static_cast<qsizetype>(addressLength) - offsetof(sockaddr_un, sun_path);
    if (pathLength > 0 && address.sun_path[0] != '\0') {
        m_path = QFile::decodeName(QByteArray(address.sun_path, ::strnlen(address.sun_path, pathLength)));
    }
    // Taken without blocking, whatever the service manager set.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0
        || ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        return fail(error, QStringLiteral("descriptor %1 cannot be set up").arg(descriptor));
    }
    m_descriptor = descriptor;
    noteFile();
    return true;
}

void ListeningSocket::noteFile()
{
    struct stat info
    { };
    if (!m_path.isEmpty() && ::lstat(QFile::encodeName(m_path).constData(), &info) == 0
        && S_ISSOCK(info.st_mode)) {
        m_fileDevice = info.st_dev;
        m_fileInode = info.st_ino;
    } else {
        m_fileDevice = 0;
        m_fileInode = 0;
    }
}

bool ListeningSocket::holdsItsFile() const
{
    struct stat info
    { };
    return m_descriptor >= 0 && m_fileInode != 0 && ::lstat(QFile::encodeName(m_path).constData(), &info) == 0
        && info.st_dev == m_fileDevice && info.st_ino == m_fileInode;
}

void ListeningSocket::close()
{
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
    m_descriptor = -1;
    m_path.clear();
}

ListeningSocket::Accepted ListeningSocket::acceptOne() const
{
    if (m_descriptor < 0) {
        return {-1, EBADF};
    }
    for (;;) {
        const int fd = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            return {fd, 0};
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {-1, 0};
        }
        return {-1, errno};
    }
}

long raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

} // namespace qv
