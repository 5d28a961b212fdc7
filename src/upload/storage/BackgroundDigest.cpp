#include "upload/storage/BackgroundDigest.h"

#include "upload/storage/FileDigest.h"

#include <QPromise>
#include <QThreadPool>

namespace qv::storage {

BackgroundDigest::BackgroundDigest(const QString& path, qint64 offset, qint64 length, Handler onDone)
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
    QThreadPool::globalInstance()->start([promise, stop = m_stop, path, offset, length] {
        const Result<QByteArray> result = sha256HexOfFile(path, offset, length, stop.get());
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
