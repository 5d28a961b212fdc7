#include "platform/SocketActivation.h"

#include <QByteArray>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::activation {

bool startedForSocket()
{
    bool pidOk = false;
    bool countOk = false;
    const qint64 listenPid = qgetenv("LISTEN_PID").toLongLong(&pidOk);
    const int fds = qgetenv("LISTEN_FDS").toInt(&countOk);
    return pidOk && countOk && listenPid == static_cast<qint64>(::getpid()) && fds >= 1;
}

std::optional<int> takeListeningSocket()
{
    const QByteArray pid = qgetenv("LISTEN_PID");
    const QByteArray count = qgetenv("LISTEN_FDS");
    qunsetenv("LISTEN_PID");
    qunsetenv("LISTEN_FDS");
    qunsetenv("LISTEN_FDNAMES");
    bool pidOk = false;
    bool countOk = false;
    const qint64 listenPid = pid.toLongLong(&pidOk);
    const int fds = count.toInt(&countOk);
    if (!pidOk || !countOk || listenPid != static_cast<qint64>(::getpid()) || fds < 1) {
        return std::nullopt;
    }
    const int fd = kFirstPassedDescriptor;
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return std::nullopt;
    }
    length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        return std::nullopt;
    }
    sockaddr_storage address {};
    socklen_t addressLength = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0
        || address.ss_family != AF_UNIX) {
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace qv::activation
