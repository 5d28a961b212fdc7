#pragma once

#include "net/ReadableFile.h"
#include "upload/storage/BackgroundDigest.h"
#include "upload/storage/S3Client.h"

#include <QObject>
#include <QString>

#include <memory>

namespace qv::storage {

// A single PUT of a file, its body read from the descriptor the file was
// opened with. Signed by its body's hash (version 4 over plain HTTP), the
// file is hashed off the main thread first. Its 2xx answer is a success only
// while the file is as it was opened; a file that cannot be opened fails
// after the call that started it has returned.
class FilePut final : public S3Client::Operation
{
public:
    FilePut(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
        Result<std::shared_ptr<const ReadableFile>> file, S3Client::SuccessHandler onSuccess,
        S3Client::FailureHandler onFailure, S3Client::ProgressHandler onProgress);
    ~FilePut() override;

    void cancel() override;
    void stop() override;

private:
    std::shared_ptr<const FileDescriptor> descriptor() const;
    void onHashed(const Result<QByteArray>& sha256Hex);
    void send(const QByteArray& sha256Hex);
    void end(const Error& error);

    S3Client& m_client;
    HttpClient::TransferId m_id;
    QString m_filePath;
    QString m_key;
    std::shared_ptr<const ReadableFile> m_file;
    S3Client::SuccessHandler m_onSuccess;
    S3Client::FailureHandler m_onFailure;
    S3Client::ProgressHandler m_onProgress;
    std::unique_ptr<BackgroundDigest> m_digest;
    HttpClient::TransferId m_transfer = 0;
    bool m_ended = false;
    QObject m_context; // of the queued end of a stop or of an unreadable file
};

} // namespace qv::storage
