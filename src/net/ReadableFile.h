#pragma once

#include "foundation/Result.h"

#include <QString>
#include <QtGlobal>

#include <utility>

namespace qv {

// An open file descriptor, closed with its owner.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A file opened for reading a request's body from, with its size then.
struct ReadableFile
{
    FileDescriptor descriptor;
    qint64 size = 0;
};

// Opens a file for reading. A file that is missing (260), may not be read
// (257), is a folder or cannot be read otherwise (256) fails with that file
// reading code and "The file "..." could not be read: " in the system's words.
Result<ReadableFile> openForReading(const QString& path);

} // namespace qv
