#include "platform/PeerCredentials.h"

#include <QFile>

#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

std::optional<PeerCredentials> peerCredentials(qintptr socketDescriptor)
{
    if (socketDescriptor < 0) {
        return std::nullopt;
    }
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    return PeerCredentials {credentials.pid, credentials.uid, credentials.gid};
}

std::optional<QString> executablePath(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.constData(), buffer, PATH_MAX);
    if (length <= 0 || buffer[0] != '/') {
        return std::nullopt;
    }
    const QString path = QFile::decodeName(QByteArray(buffer, length));
    if (path.endsWith(QStringLiteral(" (deleted)"))) {
        return std::nullopt;
    }
    return path;
}

uid_t currentUserId()
{
    return ::getuid();
}

} // namespace qv
