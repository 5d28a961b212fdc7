#pragma once

#include <QString>

#include <optional>

namespace qv {

// An advisory lock (flock) on a lock file, held while the object lives. Writers
// take it exclusive, readers shared; the lock file itself is created when
// missing and holds nothing.
class FileLock
{
public:
    enum class Mode { Shared, Exclusive };

    // Waits up to timeoutMs for the lock (a negative timeout waits for good).
    // None, with a reason, when the lock file cannot be opened or the lock is
    // not granted in time.
    static std::optional<FileLock> acquire(
        const QString& path, Mode mode, int timeoutMs = -1, QString* error = nullptr);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd)
        : m_fd(fd)
    { }
    int m_fd = -1;
};

} // namespace qv
