#pragma once

#include "foundation/Result.h"

#include <QFutureWatcher>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace qv {
class FileDescriptor;
}

namespace qv::storage {

// The SHA-256 of a file region, computed on the thread pool so that a large
// file does not hold the main thread; the handler runs on the thread that
// made this object. Destroying it stops the work and drops the result (do not
// destroy it from inside its own handler).
class BackgroundDigest
{
public:
    // The hex SHA-256, or why there is none.
    using Handler = std::function<void(const Result<QByteArray>& sha256Hex)>;

    BackgroundDigest(const QString& path, qint64 offset, qint64 length, Handler onDone);
    // Of a file already open: read from its descriptor, which it keeps open
    // while it works; `path` only names the file in a failure.
    BackgroundDigest(std::shared_ptr<const FileDescriptor> file, const QString& path, qint64 offset,
        qint64 length, Handler onDone);
    // Any work on a file that gives a text (a digest): run on the thread pool,
    // told to stop through the flag when this object goes.
    using Work = std::function<Result<QByteArray>(const std::atomic<bool>* stop)>;
    BackgroundDigest(Work work, Handler onDone);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

private:

    std::shared_ptr<std::atomic<bool>> m_stop;
    QFutureWatcher<Result<QByteArray>> m_watcher;
};

} // namespace qv::storage
