#pragma once

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "foundation/Settings.h"
#include "net/HttpClient.h"
#include "net/SendPacer.h"
#include "upload/storage/Credentials.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/RequestSigner.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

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

enum class Addressing {
    VirtualHosted, // https://bucket.endpoint/key
    Path, // https://endpoint/bucket/key, for S3-compatible servers
};

enum class SignatureVersion {
    V2, // "AWS key:signature", for buckets and regions that still accept it
    V4, // "AWS4-HMAC-SHA256 ...", for every bucket
};

// The s3.signature and s3.addressing texts; none for a text that names neither.
std::optional<SignatureVersion> signatureFromSetting(const QString& text);
Addressing addressingFromSetting(const QString& text);

// The client's settings (s3.* in the Agent's settings); the members start
// with the settings' defaults.
struct S3Config
{
    // With an access key ID but no secret, no request is sent at all: each
    // fails at once with kUserAuthenticationRequired and a description that
    // says why (secretProblem when set), never unsigned.
    Credentials credentials;
    // Why the secret is not set (Settings::secretProblem); empty when it is.
    QString secretProblem;
    // s3.credential_process: the command that hands out short-lived keys
    // (CredentialProcess.h); when set, it alone gives the keys, credentials
    // are not used and requests wait for its first run.
    QString credentialProcess;
    int credentialTimeLimitMs = 30 * 1000;
    // A plain AccessDenied of keys from the credential process at least this
    // old is taken for keys that expired, and the process runs again.
    qint64 credentialDeniedAfterMs = 60 * 1000;
    SignatureVersion signature = signatureFromSetting(Settings::defaultValue(QStringLiteral("s3.signature")))
                                     .value_or(SignatureVersion::V2);
    // The bucket's region, part of every version 4 signature.
    QString region = Settings::defaultValue(QStringLiteral("s3.region"));
    QString bucket = Settings::defaultValue(QStringLiteral("s3.bucket"));
    // Host name of the bucket's regional endpoint, optionally with ":port".
    QString endpoint = Settings::defaultValue(QStringLiteral("s3.endpoint"));
    bool secure = Settings::defaults().boolean(QStringLiteral("s3.secure"));
    Addressing addressing = addressingFromSetting(Settings::defaultValue(QStringLiteral("s3.addressing")));
    // A CA bundle for a private endpoint; certificates and host names are always checked.
    QString caFile;
    // Slow peers (s3.low_speed_seconds): a request that moves fewer than
    // kLowSpeedBytesPerSecond a second over this long fails (time-out, -1001),
    // as does one that takes longer than kRequestDeadlineSeconds plus a second
    // for every kLowSpeedBytesPerSecond bytes of its body. The time a body
    // waits for the upper rate (maxRate) is not counted.
    int lowSpeedSeconds = int(Settings::defaults().integer(QStringLiteral("s3.low_speed_seconds")));

    // Files larger than this go up in parts of partSize bytes (at least 5 MiB),
    // partConcurrency of them at a time (s3.parts_in_flight), each on a
    // connection of its own (see httpHostConnections).
    qint64 multipartThreshold = Settings::defaults().byteSize(QStringLiteral("s3.multipart_threshold"));
    qint64 partSize = Settings::defaults().byteSize(QStringLiteral("s3.part_size"));
    int partConcurrency = int(Settings::defaults().integer(QStringLiteral("s3.parts_in_flight")));
    // Upper rates of the bytes the client sends, for all its uploads together,
    // in bytes per second (0: none): maxRate, and maxRateInMeeting while the
    // main app reports a meeting (0 there: maxRate then too). See
    // S3Client::setInMeeting().
    qint64 maxRate = 0;
    qint64 maxRateInMeeting = 0;

    // A part that fails is sent again after each of these delays in turn;
    // when the last retry fails too, the upload fails.
    QList<int> partRetryDelaysMs {1000, 4000, 10000};

    static S3Config fromSettings(const Settings& settings);
};

// A failed request is an Error (Result.h): a status outside 200-299 (code
// -1011, "Request failed: forbidden (403)"), a transport failure
// (HttpErrorCode, curl's words) or a local file that cannot be read (260 no
// such file, 257 no permission, 256).

// The bounds of s3.max_rate and s3.max_rate_in_meeting, in bytes per second:
// a rate below the least is raised to it, one above the most lowered to it.
inline constexpr qint64 kLeastSendRate = 16 * 1024;
inline constexpr qint64 kMostSendRate = qint64(100) * 1024 * 1024 * 1024;

// The slow-peer bounds of every request (S3Config::lowSpeedSeconds).
inline constexpr qint64 kLowSpeedBytesPerSecond = 1024;
inline constexpr int kRequestDeadlineSeconds = 120;

// The failure of a transfer ended by S3Client::stop(): kCancelled.
Error stoppedError();

// The path of a key: "/" and the key with every space as "+".
QString objectPath(const QString& key);

// The URL of a key under the configured bucket, percent-escaped where a URL
// path needs it (for version 4, every byte but A-Z a-z 0-9 - . _ ~ and "/",
// so that the path signed is the path sent); `query` is appended as it stands.
QUrl objectUrl(const S3Config& config, const QString& key, const QByteArray& query = {});

// The lower-case reason phrase of an HTTP status ("forbidden" for 403).
QString reasonPhrase(int status);

// "Request failed: forbidden (403)".
QString requestFailedDescription(int status);

// Whether a failure is a refusal that sending the same request again will
// not change by itself: 403 (the key pair, the signature, a policy), 400 (a
// request the service cannot take; not RequestTimeout, a slow sender's) and
// 404 of a missing bucket (NoSuchBucket, or a 404 that names no upload or
// key), and a request not sent for want of its secret
// (kUserAuthenticationRequired). Time-outs, transport failures, 5xx and
// every other local failure are not.
bool isLastingRefusal(const Error& error);

// The connections the HTTP client may open to one host: one for every
// request the uploads have in flight at once (s3.items_in_flight items, each
// with s3.parts_in_flight parts, or a file and its thumbnail: 4 x 8 = 32 at
// the defaults), and never fewer than the client's own default, so that no
// part waits for another's connection to come free.
int httpHostConnections(const Settings& settings);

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
    HttpClient::TransferId startOperation(std::unique_ptr<Operation> operation);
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
