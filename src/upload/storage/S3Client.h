#pragma once

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "net/HttpClient.h"
#include "net/SendPacer.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/ObjectUrl.h"
#include "upload/storage/RequestSigner.h"
#include "upload/storage/S3Config.h"
#include "upload/storage/S3Errors.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The object-storage client: stores objects from local files in one bucket
// of an S3-compatible service and deletes them, with signed requests over the
// HTTP client. Every handler runs on the main thread, after the call that
// started the request has returned. Large files go up as multipart uploads,
// which the caller sees as one transfer like any other.
namespace qv::storage {

class SigningSender;

// What a HEAD of an object tells: its size and ETag (as the service gives
// it, quotes included; empty when it gave none that is usable).
struct ObjectHead
{
    qint64 size = 0;
    QByteArray etag;

    bool operator==(const ObjectHead&) const = default;
};

// The multipart uploads in progress under a prefix (ListMultipartUploads):
// each upload's key and id, in the service's order; complete is false when
// the listing ended at its bound (kMaxUploadListPages pages of 250) or at a
// page whose markers did not go forward, with uploads left unlisted.
struct MultipartUploadListing
{
    std::vector<OpenMultipartUpload> uploads;
    bool complete = true;
};

class S3Client
{
public:
    // Bytes sent since the previous report, bytes of this request sent so far, bytes of it in all.
    using ProgressHandler = std::function<void(qint64 bytesSentNow, qint64 bytesSent, qint64 bytesExpected)>;
    // The answer; its url is where the object was stored (after any redirect).
    using SuccessHandler = std::function<void(const HttpResponse& response)>;
    using FailureHandler = std::function<void(const Error& error)>;
    // The object's size and ETag; none when there is no such object (404); or why it is not known.
    using HeadHandler = std::function<void(const Result<std::optional<ObjectHead>>& head)>;
    using UploadsHandler = std::function<void(const Result<MultipartUploadListing>& listing)>;

    // A multipart upload that may outlive the process: where it starts from,
    // and where its state goes as it changes, so that it can be continued
    // after a restart.
    struct Resumable
    {
        // An upload begun earlier: it is continued from its first part that
        // the service does not list as stored (ListParts). When the service no
        // longer knows the upload (NoSuchUpload) a new one is made.
        std::optional<MultipartState> from;
        // The state after the upload was made, after the listing of a
        // continued one and after each stored part (open true); then once
        // with open false when nothing of it is left on the service (it was
        // completed, or its abort was answered). Runs also after cancel(),
        // for the abort's answer, so it must hold nothing that may be gone.
        std::function<void(const MultipartState& state, bool open)> onState;
    };

    S3Client(S3Config config, HttpClient& http, const Clock& clock);
    // Stops what is still running; multipart uploads in progress are aborted.
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    // PUT with "x-amz-acl: public-read" and the Content-Type of the key's
    // extension (ContentTypes.h), the body streamed from the file. The
    // file is opened before this returns; when it cannot be, nothing is sent
    // and onFailure runs (after the return) with the reading error.
    //
    // The file is opened once, and every byte sent (the PUT's body, every
    // part) is read from that descriptor. Its identity then (FileIdentity:
    // device, inode, size, modification and change times) is compared, once
    // the last byte is stored (the PUT's 2xx answer; every part stored,
    // before the complete), with the descriptor's and the path's: a file that
    // changed fails with kFileChanged ("... changed while it was sent"). A
    // multipart upload is then aborted; a single PUT's object stays stored
    // until the file is sent again to the key. The success's storedSize is
    // the bytes the object holds: the file's size as it was opened.
    //
    // A file above multipartThreshold goes up as a multipart upload: create,
    // the parts (each retried after the configured delays), complete; on
    // failure or cancel() the upload is aborted on the service. A complete
    // whose answer is lost (a transport failure, a time-out, a 5xx, a 200
    // carrying an <Error>) is asked about: an upload the service still lists
    // is completed again (after the part retry delays); one it no longer
    // knows was completed when the key holds an object of the file's size
    // (a success, nothing resent); only when neither holds does it fail. The caller
    // sees one transfer all the same: progress counts the file's bytes across
    // the parts, then one success whose url is the object's URL (as for a
    // single PUT), or one failure.
    //
    // With a Resumable, the multipart upload reports its state as it goes
    // and continues an earlier one it is given (a file with such a state goes
    // up in parts whatever its size, by the part size it was begun with).
    HttpClient::TransferId putObjectFromFile(const QString& filePath, const QString& key,
        SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress = {},
        Resumable resumable = {});

    // Aborts a multipart upload begun earlier (DELETE ?uploadId=ID); onEnded
    // runs with true when the service has no such upload any more (aborted
    // now, or unknown to it), false when the abort failed. An unusable id
    // sends nothing and ends false.
    void abortMultipartUpload(const QString& key, const QString& uploadId, std::function<void(bool)> onEnded);

    // HEAD of the key (signed, no acl): the object's size (Content-Length)
    // and ETag, none for a 404, or the failure (a status other than 2xx and
    // 404, a transport failure, an answer without a usable size: -1017).
    HttpClient::TransferId headObject(const QString& key, HeadHandler onHead);

    // The multipart uploads in progress whose keys begin with `prefix`
    // (GET /?uploads&prefix=..., page by page with key-marker and
    // upload-id-marker). Answers are outside input: a page over 1 MiB, or no
    // ListMultipartUploadsResult, fails (-1017); entries whose key is not of
    // the prefix, or over 1,024 bytes, or whose id is unusable, are left out.
    // stop() ends it after the page in flight, as an incomplete listing.
    HttpClient::TransferId listMultipartUploads(const QString& prefix, UploadsHandler onListed);

    // Whether the key already holds exactly this file, as an earlier attempt
    // may have stored it before its answer was lost (a kill): a HEAD, then,
    // for an object of the file's size, the file's own ETag computed on the
    // thread pool (its MD5, or for a file this client sends in parts the MD5
    // of the parts' MD5s) against the object's. The handler gets the answer
    // a PUT of it would have given (url, storedSize) when it does, none when
    // it does not or cannot be told (a failed HEAD, an ETag of another form).
    using FoundHandler = std::function<void(const std::optional<HttpResponse>& stored)>;
    HttpClient::TransferId findStored(const QString& filePath, const QString& key, FoundHandler onFound);

    // DELETE of the key, with the same headers.
    HttpClient::TransferId deleteObject(
        const QString& key, SuccessHandler onSuccess, FailureHandler onFailure);

    // Stops a request; none of its handlers runs afterwards. A multipart
    // upload is aborted on the service.
    void cancel(HttpClient::TransferId id);
    // Stops a request as cancel() does, but leaves a resumable multipart
    // upload open on the service, as a process that ends would, so that it
    // can be continued later.
    void abandon(HttpClient::TransferId id);

    // Ends a transfer without cutting a request in flight, and its handlers
    // still run: a multipart upload starts no part after it, and when the
    // parts in flight have ended it is aborted on the service and fails with
    // kCancelled (a complete already in flight ends as the service answers);
    // a PUT still waiting for its body's hash is not sent and fails with
    // kCancelled; a request on its way goes on to its end.
    void stop(HttpClient::TransferId id);

    // The signed requests the two operations send (a single PUT; for version 4
    // over plain HTTP without the body's hash, which is computed before sending).
    HttpRequest putObjectRequest(const QString& filePath, const QString& key) const;
    HttpRequest deleteObjectRequest(const QString& key) const;

    // A signed request for a key: method, query ("uploads", "partNumber=1&uploadId=..."),
    // the body in memory or a file region (with its hex SHA-256 when the signer wants it).
    struct RequestParts
    {
        RequestParts(QByteArray method_, QString key_, QByteArray query_ = {}, bool publicRead_ = true)
            : method(std::move(method_))
            , key(std::move(key_))
            , query(std::move(query_))
            , publicRead(publicRead_)
        { }
        QByteArray method;
        QString key;
        QByteArray query;
        bool publicRead = true; // the x-amz-acl header
        QByteArray body;
        QString bodyFile;
        qint64 bodyFileOffset = 0;
        qint64 bodyFileLength = -1;
        QByteArray bodyFileSha256;
        // The body file already open (HttpRequest::bodyDescriptor); bodyFile then names it.
        std::shared_ptr<const FileDescriptor> bodyDescriptor;
    };
    HttpRequest signedRequest(const RequestParts& parts) const;
    bool wantsBodyFileHash() const { return m_signer->wantsBodyFileHash(); }

    // Sends a request signed as it goes out: with keys from a credential
    // process it waits for them, and is signed again and sent again when the
    // service refuses them as expired. Cancelled through http().
    HttpClient::TransferId sendSigned(const RequestParts& parts, HttpClient::CompletionHandler onComplete,
        HttpClient::ProgressHandler onProgress = {});
    // How often s3.credential_process has been run; 0 without one.
    int credentialRuns() const;

    const S3Config& config() const { return m_config; }

    // Whether the main app reports a meeting: the upper rate is maxRateInMeeting
    // then, maxRate otherwise. The change reaches the uploads in flight too,
    // within a twentieth of a second (net/SendPacer.h).
    void setInMeeting(bool inMeeting);
    // The upper rate in force, in bytes per second; 0 for none.
    qint64 sendRate() const;

    // What the storage side makes of an HTTP answer: success (a status of
    // 200-299), or the Error of a refusal (with its status and the code of
    // its body's <Error>) or of a transport failure.
    static Result<void> outcomeOf(const HttpResponse& response);
    // Whether the answer says that the service knows no such multipart upload
    // (404 NoSuchUpload, or NoSuchKey as Ceph's RADOS Gateway says it).
    static bool isNoSuchUpload(const HttpResponse& response);

    // Where every request of the client goes (see sendSigned()).
    HttpClient& http();

    // A request that runs in steps (a multipart upload, or a PUT waiting for
    // its body's hash), under an id of the client's own.
    class Operation
    {
    public:
        virtual ~Operation() = default;
        // Stops it; no handler of the caller runs afterwards.
        virtual void cancel() = 0;
        // Sends nothing more, lets what is in flight end, then ends (see S3Client::stop).
        virtual void stop() = 0;
        // Stops it without ending anything on the service that could be
        // taken up again later; by default as cancel().
        virtual void abandon() { cancel(); }
    };

private:
    friend class MultipartUpload;
    friend class FilePut;
    template<class Handler> friend class AnsweringOperation;

    HttpClient::TransferId send(const RequestParts& parts, SuccessHandler onSuccess, FailureHandler onFailure,
        ProgressHandler onProgress);
    // Cancels a plain request, or ends an operation the given way.
    void end(HttpClient::TransferId id, void (Operation::*how)());
    // Drops a finished operation, once the handler that finished it has returned.
    void retire(HttpClient::TransferId id);

    S3Config m_config;
    // The client every request fails on when the credentials cannot sign.
    std::unique_ptr<HttpClient> m_refusal;
    HttpClient& m_http;
    const Clock& m_clock;
    std::unique_ptr<RequestSigner> m_signer;
    std::unique_ptr<SigningSender> m_sender;
    // The rate every body streamed from a file shares.
    std::shared_ptr<SendRateLimit> m_sendLimit;
    std::map<HttpClient::TransferId, std::unique_ptr<Operation>> m_operations;
    HttpClient::TransferId m_lastOperation = 0;
    // Context of queued calls and timers; they end with the client.
    QObject m_context;
};

} // namespace qv::storage
