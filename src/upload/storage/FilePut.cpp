#include "upload/storage/FilePut.h"

#include <QTimer>

namespace qv::storage {

FilePut::FilePut(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
    Result<std::shared_ptr<const ReadableFile>> file, S3Client::SuccessHandler onSuccess,
    S3Client::FailureHandler onFailure, S3Client::ProgressHandler onProgress)
    : m_client(client)
    , m_id(id)
    , m_filePath(std::move(filePath))
    , m_key(std::move(key))
    , m_onSuccess(std::move(onSuccess))
    , m_onFailure(std::move(onFailure))
    , m_onProgress(std::move(onProgress))
{
    if (!file) {
        QTimer::singleShot(0, &m_context, [this, error = file.error()] { end(error); });
        return;
    }
    m_file = std::move(*file);
    if (!m_client.wantsBodyFileHash()) {
        send({}); // its handlers run after the call that started it has returned
        return;
    }
    m_digest = std::make_unique<BackgroundDigest>(descriptor(), m_filePath, 0, m_file->size,
        [this](const Result<QByteArray>& sha256Hex) { onHashed(sha256Hex); });
}

FilePut::~FilePut()
{
    cancel();
}

void FilePut::cancel()
{
    m_ended = true;
    if (m_transfer != 0) {
        m_client.http().cancel(m_transfer);
        m_transfer = 0;
    }
}

void FilePut::stop()
{
    if (m_ended || m_transfer != 0) {
        return; // on its way: it ends as the service answers
    }
    m_digest.reset();
    QTimer::singleShot(0, &m_context, [this] { end(stoppedError()); });
}

std::shared_ptr<const FileDescriptor> FilePut::descriptor() const
{
    return std::shared_ptr<const FileDescriptor>(m_file, &m_file->descriptor);
}

void FilePut::onHashed(const Result<QByteArray>& sha256Hex)
{
    if (m_ended) {
        return;
    }
    if (!sha256Hex) {
        end(sha256Hex.error());
        return;
    }
    send(*sha256Hex);
}

void FilePut::send(const QByteArray& sha256Hex)
{
    if (m_ended) {
        return;
    }
    S3Client::RequestParts parts("PUT", m_key);
    parts.bodyFile = m_filePath;
    parts.bodyDescriptor = descriptor();
    parts.bodyFileLength = m_file->size; // the file as it was opened, not as it may have grown
    parts.bodyFileSha256 = sha256Hex;
    m_transfer = m_client.send(
        parts,
        [this](const HttpResponse& response) {
            m_transfer = 0;
            // The object is stored; a file that changed meanwhile makes it
            // none of the file's states, and the caller sends it again.
            if (const Result<void> unchanged = unchangedSinceOpened(*m_file, m_filePath); !unchanged) {
                end(unchanged.error());
                return;
            }
            m_ended = true;
            m_client.retire(m_id);
            HttpResponse stored = response;
            stored.storedSize = m_file->size;
            if (m_onSuccess) {
                m_onSuccess(stored);
            }
        },
        [this](const Error& error) {
            m_transfer = 0;
            // A body cut short by a file that shrank is that file's change.
            const bool local = error.code == HttpErrorCode::kFileReadUnknown
                || error.code == HttpErrorCode::kFileNoSuchFile
                || error.code == HttpErrorCode::kFileNoPermission;
            if (local && !unchangedSinceOpened(*m_file, m_filePath)) {
                end(fileChangedError(m_filePath));
                return;
            }
            end(error);
        },
        m_onProgress);
}

void FilePut::end(const Error& error)
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_client.retire(m_id);
    if (m_onFailure) {
        m_onFailure(error);
    }
}

} // namespace qv::storage
