#include "upload/storage/BackgroundDigest.h"

#include "net/ReadableFile.h"
#include "upload/storage/FileDigest.h"

#include <QPromise>
#include <QThreadPool>

namespace qv::storage {

BackgroundDigest::BackgroundDigest(const QString& path, qint64 offset, qint64 length, Handler onDone)
    : BackgroundDigest(
        [path, offset, length](
            const std::atomic<bool>* stop) { return sha256HexOfFile(path, offset, length, stop); },
        std::move(onDone))
{ }

BackgroundDigest::BackgroundDigest(std::shared_ptr<const FileDescriptor> file, const QString& path,
    qint64 offset, qint64 length, Handler onDone)
    : BackgroundDigest(
        [file = std::move(file), path, offset, length](const std::atomic<bool>* stop) {
            return sha256HexOfDescriptor(file->get(), path, offset, length, stop);
        },
        std::move(onDone))
{ }

BackgroundDigest::BackgroundDigest(Work work, Handler onDone)
    : m_stop(std::make_shared<std::atomic<bool>>(false))
{
    QObject::connect(
        &m_watcher, &QFutureWatcherBase::finished, &m_watcher, [this, onDone = std::move(onDone)] {
            if (m_watcher.future().resultCount() > 0 && onDone) {
                onDone(m_watcher.future().result());
            }
        });
    auto promise = std::make_shared<QPromise<Result<QByteArray>>>();
    m_watcher.setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, stop = m_stop, work = std::move(work)] {
        const Result<QByteArray> result = work(stop.get());
        if (!stop->load()) {
            promise->addResult(result);
        }
        promise->finish();
    });
}

BackgroundDigest::~BackgroundDigest()
{
    m_stop->store(true);
    QObject::disconnect(&m_watcher, nullptr, nullptr, nullptr);
}

} // namespace qv::storage
