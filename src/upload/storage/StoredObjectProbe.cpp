#include "upload/storage/StoredObjectProbe.h"

#include "upload/storage/FileDigest.h"
#include "upload/storage/Multipart.h"

#include <QTimer>

namespace qv::storage {
namespace {

// Whether two ETags are the same, quotes and case aside.
bool sameETag(const QByteArray& a, const QByteArray& b)
{
    const auto bare = [](QByteArray etag) {
        etag = etag.trimmed();
        if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
            etag = etag.mid(1, etag.size() - 2);
        }
        return etag.toLower();
    };
    return !a.isEmpty() && bare(a) == bare(b);
}

} // namespace

StoredObjectProbe::StoredObjectProbe(
    S3Client& client, HttpClient::TransferId id, QString path, QString key, S3Client::FoundHandler onFound)
    : AnsweringOperation(client, id, std::move(onFound))
    , m_path(std::move(path))
    , m_key(std::move(key))
{
    QTimer::singleShot(0, &m_context, [this] { start(); });
}

void StoredObjectProbe::cancel()
{
    m_digest.reset();
    AnsweringOperation::cancel();
}

void StoredObjectProbe::stop()
{
    m_stopping = true;
    m_digest.reset();
    if (m_transfer == 0) {
        QTimer::singleShot(0, &m_context, [this] { end(std::nullopt); });
    }
}

void StoredObjectProbe::start()
{
    Result<ReadableFile> opened = openForReading(m_path);
    if (!opened || m_ended || m_stopping) {
        end(std::nullopt);
        return;
    }
    m_file = std::make_shared<const FileDescriptor>(std::move(opened->descriptor));
    m_size = opened->size;
    m_transfer = m_client.headObject(m_key, [this](const Result<std::optional<ObjectHead>>& head) {
        m_transfer = 0;
        if (m_stopping || !head || !*head || (*head)->size != m_size || (*head)->etag.isEmpty()) {
            end(std::nullopt);
            return;
        }
        m_etag = (*head)->etag;
        const S3Config& config = m_client.config();
        // "<md5>-<count>" is what an upload in parts gives.
        const qint64 partSize = m_etag.contains('-') ? partSizeFor(m_size, config.partSize) : 0;
        m_digest = std::make_unique<BackgroundDigest>(
            [file = m_file, path = m_path, size = m_size, partSize](const std::atomic<bool>* stop) {
                return objectETagOfDescriptor(file->get(), path, size, partSize, stop);
            },
            [this](const Result<QByteArray>& etag) {
                QTimer::singleShot(0, &m_context, [this, matches = etag && sameETag(*etag, m_etag)] {
                    m_digest.reset();
                    if (!matches) {
                        end(std::nullopt);
                        return;
                    }
                    HttpResponse stored;
                    stored.status = 200;
                    stored.url = objectUrl(m_client.config(), m_key);
                    stored.storedSize = m_size;
                    end(stored);
                });
            });
    });
}

void StoredObjectProbe::end(const std::optional<HttpResponse>& stored)
{
    answer(stored);
}

} // namespace qv::storage
