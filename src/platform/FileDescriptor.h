#pragma once

#include <QByteArray>

#include <optional>
#include <unistd.h>

namespace qv {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Writes all of `bytes`, at `offset` when given (the file position is then
// left alone), else at the file position. Interrupted writes go on; a write
// that takes nothing counts as a full disk. On failure `*error` is the errno.
bool writeWhole(int fd, const QByteArray& bytes, int* error, std::optional<qint64> offset = std::nullopt);

} // namespace qv
