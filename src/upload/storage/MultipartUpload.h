#pragma once

#include "upload/storage/BackgroundDigest.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/S3Client.h"

#include <QObject>

#include <memory>
#include <vector>

namespace qv::storage {

// One file stored in parts: CreateMultipartUpload (POST ?uploads), the parts
// (PUT ?partNumber=N&uploadId=ID, each a region of the file, a few at a time,
// each retried after the configured delays), CompleteMultipartUpload (POST
// ?uploadId=ID with the parts' ETags). On any failure, and on cancel(), the
// upload is aborted on the service (DELETE ?uploadId=ID) so that no parts are
// left stored; a cancel that comes while the upload is being created aborts
// it as soon as its id is known. stop() ends it more gently: no part starts
// after it, the parts in flight end, then the upload is aborted and fails
// with kCancelled.
//
// Signed by its parts' hashes (version 4 over plain HTTP), the hashes are
// computed ahead on the thread pool, a few parts beyond those being sent, so
// that hashing overlaps the transfer instead of holding each part back; a
// part takes a slot once its hash is known, so parts may go out of order.
//
// The caller's handlers see one transfer: progress in bytes of the whole file
// (never going back when a part is sent again), then one success with the
// object's URL, or one failure.
class MultipartUpload final : public S3Client::Operation
{
public:
    MultipartUpload(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
        qint64 fileSize, S3Client::SuccessHandler onSuccess, S3Client::FailureHandler onFailure,
        S3Client::ProgressHandler onProgress);
    ~MultipartUpload() override;

    void start();
    void cancel() override;
    void stop() override;

private:
    struct Part
    {
        PartRange range;
        QByteArray etag;
        QByteArray sha256; // when the signer wants the body's hash; empty until known
        int failures = 0;
        qint64 reported = 0; // bytes of this part already counted in the progress
        HttpClient::TransferId transfer = 0;
        std::unique_ptr<BackgroundDigest> digest;
        bool started = false; // given one of the slots of partConcurrency
        bool sent = false; // its request went out (and may be waiting for a retry)
        bool done = false;
    };

    void onCreated(const HttpResponse& response);
    void startMoreParts();
    void startPart(Part& part);
    void hashAhead();
    void onPartHashed(Part& part, const Result<QByteArray>& sha256Hex);
    void sendPart(Part& part);
    int partsInFlight() const;
    void endIfStopped();
    void onPartProgress(Part& part, qint64 sent);
    void onPartAnswered(Part& part, const HttpResponse& response);
    void partFailed(Part& part, const Error& error);
    void sendComplete();
    void onCompleted(const HttpResponse& response);

    void fail(const Error& error);
    void abortOnService();
    void stopTransfers();
    void finish();

    S3Client& m_client;
    HttpClient::TransferId m_id;
    QString m_filePath;
    QString m_key;
    qint64 m_fileSize;
    S3Client::SuccessHandler m_onSuccess;
    S3Client::FailureHandler m_onFailure;
    S3Client::ProgressHandler m_onProgress;

    QString m_uploadId;
    std::vector<Part> m_parts;
    qint64 m_reported = 0;
    HttpClient::TransferId m_stepTransfer = 0; // the create or complete request in flight
    bool m_creating = false;
    bool m_cancelled = false;
    bool m_stopping = false;
    bool m_finished = false;
    QObject m_context; // of retry timers
};

} // namespace qv::storage
