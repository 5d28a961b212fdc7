#include "platform/FileDescriptor.h"

#include <cerrno>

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

} // namespace qv
