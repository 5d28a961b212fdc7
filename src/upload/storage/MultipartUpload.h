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
// left stored; a cancel or a failure (a part's hash) that comes while the
// upload is being created sends no part and aborts the upload as soon as its
// id is known (the failure reaches the caller at once, and only once). stop()
// ends it more gently: no part starts after it, the parts in flight end, then
// the upload is aborted and fails with kCancelled.
//
// Signed by its parts' hashes (version 4 over plain HTTP), the hashes are
// computed ahead on the thread pool, a few parts beyond those being sent, so
// that hashing overlaps the transfer instead of holding each part back; a
// part takes a slot once its hash is known, so parts may go out of order.
//
// A resumable upload (S3Client::Resumable) reports its state after the
// create and after each stored part. Given the state of an earlier upload, it
// lists that upload's parts instead of making a new one (ListParts, page by
// page) and sends only the parts not listed with the ETag and size it had
// recorded; an upload the service no longer knows is begun afresh. abandon()
// leaves such an upload open on the service, for a later run to continue.
//
// The file is read from the one descriptor it was opened with; once every
// part is stored, and before the complete, the file must still be as it was
// opened (descriptor and path alike), or the upload is aborted and fails with
// kFileChanged. A continued upload whose recorded file identity is not the
// file's as opened now is aborted and begun afresh. A complete whose answer
// is lost is asked about (ListParts, then a HEAD of the key) before anything
// is decided: see S3Client::putObjectFromFile.
//
// The caller's handlers see one transfer: progress in bytes of the whole file
// (never going back when a part is sent again), then one success with the
// object's URL, or one failure.
class MultipartUpload final : public S3Client::Operation
{
public:
    // `file` is the file opened from `filePath`: every part is read from its descriptor.
    MultipartUpload(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
        std::shared_ptr<const ReadableFile> file, S3Client::SuccessHandler onSuccess,
        S3Client::FailureHandler onFailure, S3Client::ProgressHandler onProgress,
        S3Client::Resumable resumable = {});
    ~MultipartUpload() override;

    void start();
    void cancel() override;
    void stop() override;
    void abandon() override;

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

    void sendCreate();
    void onCreated(const HttpResponse& response);
    void listParts();
    void onListed(const HttpResponse& response);
    void takeListedParts();
    void reportState(bool open);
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
    void askAfterLostComplete();
    void onAsked(const HttpResponse& response);
    void onHeadAfterComplete(const Result<std::optional<ObjectHead>>& head);
    void retryResolution(void (MultipartUpload::*step)());
    void succeed(HttpResponse stored);
    std::shared_ptr<const FileDescriptor> descriptor() const;

    void fail(const Error& error);
    void abortOnService();
    void stopTransfers();
    void finish();

    S3Client& m_client;
    HttpClient::TransferId m_id;
    QString m_filePath;
    QString m_key;
    std::shared_ptr<const ReadableFile> m_file;
    qint64 m_fileSize;
    S3Client::SuccessHandler m_onSuccess;
    S3Client::FailureHandler m_onFailure;
    S3Client::ProgressHandler m_onProgress;
    std::optional<MultipartState> m_resumeFrom;
    std::function<void(const MultipartState&, bool)> m_onState;
    qint64 m_partSize = 0;
    // The parts of the upload being continued that the service lists so far, and the next page's marker.
    std::vector<StoredPart> m_listed;
    int m_listMarker = 0;

    QString m_uploadId;
    std::vector<Part> m_parts;
    qint64 m_reported = 0;
    HttpClient::TransferId m_stepTransfer = 0; // the create or complete request in flight
    bool m_creating = false; // the create, or the listing of a continued upload, is in flight
    bool m_cancelled = false;
    bool m_stopping = false;
    bool m_finished = false;
    // A complete whose answer was lost: being asked about (and completed
    // again), the failure it had, and the retries taken so far.
    bool m_resolving = false;
    std::optional<Error> m_lostComplete;
    int m_resolutionRetries = 0;
    QObject m_context; // of retry timers
};

} // namespace qv::storage
