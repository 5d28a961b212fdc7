#include "platform/SocketFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::socketfile {

Kind kindAt(const QString& path)
{
    struct stat info
    { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return Kind::Missing;
    }
    return S_ISSOCK(info.st_mode) ? Kind::Socket : Kind::Other;
}

bool isServed(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A full queue still means a listener.
    const bool served = connected || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return served;
}

bool restrictToOwner(const QString& path)
{
    return ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0;
}

namespace {

bool refuse(QString* why, const QString& reason)
{
    if (why) {
        *why = reason;
    }
    return false;
}

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

} // namespace

bool folderIsPrivate(const QString& folder, QString* why)
{
    const uid_t self = ::getuid();
    const QString parent = QFileInfo(folder).absolutePath();
    struct stat info
    { };
    if (::stat(QFile::encodeName(parent).constData(), &info) != 0) {
        return refuse(why, QStringLiteral("%1 cannot be read").arg(parent));
    }
    if (info.st_uid != self && info.st_uid != 0) {
        return refuse(why,
            QStringLiteral("%1 belongs to user %2, neither this user (%3) nor root")
                .arg(parent)
                .arg(info.st_uid)
                .arg(self));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return refuse(why,
            QStringLiteral("%1 (mode %2) lets other users rename or replace what it holds; make it "
                           "writable by its owner only (chmod 0700)")
                .arg(parent, modeText(info.st_mode)));
    }
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
        return true; // made by the listener, private
    }
    if (!S_ISDIR(info.st_mode)) {
        return refuse(why, QStringLiteral("%1 is not a folder").arg(folder));
    }
    if (info.st_uid != self) {
        return refuse(why,
            QStringLiteral("%1 belongs to user %2, not to this user (%3)")
                .arg(folder)
                .arg(info.st_uid)
                .arg(self));
    }
    if ((info.st_mode & 07777) != 0700) {
        return refuse(why,
            QStringLiteral("%1 has mode %2, not 0700: another user may have put files in it; remove it or "
                           "make it private (chmod 0700)")
                .arg(folder, modeText(info.st_mode)));
    }
    return true;
}

} // namespace qv::socketfile
