#include "foundation/ReadOnlyFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

ReadOnlyFile failed(int error, QString problem)
{
    ReadOnlyFile file;
    file.error = error;
    file.problem = std::move(problem);
    return file;
}

} // namespace

bool ReadOnlyFile::isMissing() const
{
    return !isOpen() && (error == ENOENT || error == ENOTDIR);
}

ReadOnlyFile openReadOnly(const QString& path, FileOrigin origin)
{
    const bool own = origin == FileOrigin::Own;
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (own) {
        flags |= O_NOFOLLOW;
    }
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), flags));
    if (!fd.isOpen()) {
        const int error = errno;
        return failed(
            error, own && error == ELOOP ? QStringLiteral("it is a symbolic link") : errnoText(error));
    }
    ReadOnlyFile file;
    if (::fstat(fd.get(), &file.status) != 0) {
        const int error = errno;
        return failed(error, errnoText(error));
    }
    if (S_ISDIR(file.status.st_mode)) {
        return failed(EISDIR, errnoText(EISDIR));
    }
    if (!S_ISREG(file.status.st_mode)) {
        return failed(0, QStringLiteral("it is not a regular file"));
    }
    if (own && file.status.st_nlink != 1) {
        return failed(0, QStringLiteral("it has other names (a hard link)"));
    }
    if (own && file.status.st_uid != ::geteuid()) {
        return failed(0, QStringLiteral("it belongs to another user"));
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        return failed(error, errnoText(error));
    }
    file.descriptor = std::move(fd);
    return file;
}

std::optional<QByteArray> readUpTo(int fd, qint64 limit, qint64 sizeHint, bool* complete, QString* problem)
{
    // One byte past the limit tells a file that holds more.
    const qint64 most = std::max<qint64>(limit, 0) + 1;
    QByteArray bytes(static_cast<qsizetype>(std::clamp<qint64>(sizeHint + 1, 1, most)), Qt::Uninitialized);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got >= most) {
                break;
            }
            bytes.resize(static_cast<qsizetype>(std::min<qint64>(qint64(got) * 2 + 64, most)));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (problem) {
                *problem = errnoText(errno);
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    const bool whole = got <= limit;
    bytes.resize(std::min<qsizetype>(got, static_cast<qsizetype>(std::max<qint64>(limit, 0))));
    if (complete) {
        *complete = whole;
    }
    return bytes;
}

} // namespace qv
