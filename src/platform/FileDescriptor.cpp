#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qv {

bool writeWhole(int fd, const QByteArray& bytes, int* error, std::optional<qint64> offset)
{
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = offset ? ::pwrite(fd, p, static_cast<size_t>(left), static_cast<off_t>(*offset))
                                 : ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        left -= n;
        if (offset) {
            *offset += n;
        }
    }
    return true;
}

qint64 readWaiting(int fd, QByteArray* into, qint64 most, int* error)
{
    constexpr qint64 kChunk = 64 * 1024;
    qint64 taken = 0;
    while (taken < most) {
        const qint64 want = std::min(kChunk, most - taken);
        const qsizetype at = into->size();
        into->resize(at + static_cast<qsizetype>(want));
        const ssize_t n = ::read(fd, into->data() + at, static_cast<size_t>(want));
        into->resize(at + std::max<qsizetype>(n, 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0) {
            *error = errno;
            return -1;
        }
        if (n == 0) {
            break; // the other end closed
        }
        taken += n;
    }
    return taken;
}

} // namespace qv
