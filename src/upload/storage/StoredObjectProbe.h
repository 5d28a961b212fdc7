#pragma once

#include "net/HttpClient.h"
#include "net/ReadableFile.h"
#include "upload/storage/AnsweringOperation.h"
#include "upload/storage/BackgroundDigest.h"
#include "upload/storage/S3Client.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace qv::storage {

// S3Client::findStored(): HEAD, then the file's ETag on the thread pool.
class StoredObjectProbe final : public AnsweringOperation<S3Client::FoundHandler>
{
public:
    StoredObjectProbe(S3Client& client, HttpClient::TransferId id, QString path, QString key,
        S3Client::FoundHandler onFound);

    void cancel() override;
    void stop() override;

private:
    void start();
    void end(const std::optional<HttpResponse>& stored);

    QString m_path;
    QString m_key;
    std::shared_ptr<const FileDescriptor> m_file;
    qint64 m_size = 0;
    QByteArray m_etag;
    std::unique_ptr<BackgroundDigest> m_digest;
    // stop() came: what is on its way ends, nothing new starts.
    bool m_stopping = false;
};

} // namespace qv::storage
