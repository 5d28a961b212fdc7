#include "upload/storage/S3Client.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "net/ReadableFile.h"
#include "upload/storage/BackgroundDigest.h"
#include "upload/storage/ContentTypes.h"
#include "upload/storage/CredentialProcess.h"
#include "upload/storage/FileDigest.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/MultipartUpload.h"
#include "upload/storage/SignatureV4.h"

#include <QSet>
#include <QTimer>

#include <algorithm>

namespace qv::storage {
namespace {

// What may stand in a URL path besides letters, digits and "-._~".
constexpr char kPathCharacters[] = "/!$&'()*+,;=:@";

// Ids of the client's own operations have the top bit set, so they never meet
// the HTTP client's (which count up from 1).
constexpr HttpClient::TransferId kOperationIdBit = HttpClient::TransferId(1) << 63;

// The bounds of a listing of the multipart uploads in progress: uploads asked
// for per page and pages. A page of 250 uploads with keys of 1,024 bytes is
// about 650 KB, within what an XML answer may be (kMaxServiceXmlBytes).
constexpr int kMaxUploadsPerPage = 250;
constexpr int kMaxUploadListPages = 20;

std::unique_ptr<RequestSigner> makeSigner(const S3Config& config)
{
    std::unique_ptr<RequestSigner> signer;
    if (config.signature == SignatureVersion::V4) {
        signer = std::make_unique<SignatureV4Signer>(config.credentials, config.region, config.secure);
    } else {
        signer = std::make_unique<SignatureV2Signer>(config.credentials, config.bucket);
    }
    signer->setKeysLater(!config.credentialProcess.isEmpty());
    return signer;
}

// A rate setting within its bounds; 0 (none) as it stands.
qint64 sendRateFromSettings(const Settings& settings, const char* key)
{
    const qint64 rate = settings.byteSize(QLatin1String(key));
    const qint64 bounded = rate <= 0 ? 0 : std::clamp(rate, kLeastSendRate, kMostSendRate);
    if (bounded != rate) {
        systemLog(QStringLiteral("AGENT: %1 %2 is out of bounds; %3 bytes per second are used")
                      .arg(QLatin1String(key))
                      .arg(rate)
                      .arg(bounded));
    }
    return bounded;
}

// Answers every request, after send() returned, as a failure that sent
// nothing: the client of a key ID without its secret.
class RefusingHttpClient final : public HttpClient
{
public:
    explicit RefusingHttpClient(QString reason)
        : m_reason(std::move(reason))
    { }

    TransferId send(HttpRequest, CompletionHandler onComplete, ProgressHandler) override
    {
        const TransferId id = ++m_lastId;
        m_pending.insert(id);
        QMetaObject::invokeMethod(
            &m_context,
            [this, id, onComplete = std::move(onComplete)] {
                if (!m_pending.remove(id)) {
                    return;
                }
                HttpResponse response;
                response.transportFailed = true;
                response.errorCode = HttpErrorCode::kUserAuthenticationRequired;
                response.errorText = m_reason;
                onComplete(response);
            },
            Qt::QueuedConnection);
        return id;
    }

    void cancel(TransferId id) override { m_pending.remove(id); }

private:
    QString m_reason;
    TransferId m_lastId = 0;
    QSet<TransferId> m_pending;
    QObject m_context;
};

std::unique_ptr<HttpClient> refusalFor(const S3Config& config)
{
    if (!config.credentialProcess.isEmpty() || config.credentials.accessKeyId.isEmpty()
        || !config.credentials.secret.isEmpty()) {
        return nullptr;
    }
    const QString why = config.secretProblem.isEmpty() ? QStringLiteral("s3.secret_access_key is not set")
                                                       : config.secretProblem;
    return std::make_unique<RefusingHttpClient>(
        QStringLiteral("not sent: s3.access_key_id is set but %1; requests are never sent unsigned")
            .arg(why));
}

} // namespace

// Every request of the client goes out through here, signed with the keys in
// force when it is sent. With keys from a credential process, a request waits
// while there are none (before the first run, or once they have expired); a
// run begins in the background once they are within kRenewAheadSeconds of
// their expiration; and a request the service refuses as signed with expired
// or unknown keys is signed again with new ones and sent again, at most
// kMostResends times, its caller seeing only the last answer. Its progress
// then counts only the bytes beyond what the earlier attempts reported.
class SigningSender final : public HttpClient
{
public:
    using Sign = std::function<HttpRequest(const S3Client::RequestParts&)>;

    SigningSender(
        HttpClient& http, RequestSigner& signer, const S3Config& config, const Clock& clock, Sign sign)
        : m_http(http)
        , m_signer(signer)
        , m_config(config)
        , m_clock(clock)
        , m_sign(std::move(sign))
    {
        if (!config.credentialProcess.isEmpty()) {
            m_process = std::make_unique<CredentialProcess>(
                config.credentialProcess, [&clock] { return clock.now(); }, config.credentialTimeLimitMs);
        }
    }

    ~SigningSender() override
    {
        for (const auto& [id, transfer] : m_transfers) {
            if (transfer.inner != 0) {
                m_http.cancel(transfer.inner);
            }
        }
    }

    // A request signed already goes as it stands.
    TransferId send(HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress) override
    {
        const TransferId id = ++m_lastId;
        Transfer& transfer = m_transfers[id];
        transfer.request = std::move(request);
        transfer.onComplete = std::move(onComplete);
        transfer.onProgress = std::move(onProgress);
        dispatch(id);
        return id;
    }

    TransferId sendSigned(
        const S3Client::RequestParts& parts, CompletionHandler onComplete, ProgressHandler onProgress)
    {
        const TransferId id = ++m_lastId;
        Transfer& transfer = m_transfers[id];
        transfer.parts = parts;
        transfer.onComplete = std::move(onComplete);
        transfer.onProgress = std::move(onProgress);
        if (!m_process) {
            dispatch(id);
            return id;
        }
        const QDateTime now = m_clock.now();
        if (keysUsable(now)) {
            const bool pausing = m_failure && m_failedAt.msecsTo(now) < kPauseAfterFailureMs;
            if (m_expiration && now.secsTo(*m_expiration) <= kRenewAheadSeconds && !pausing) {
                renew(); // while the keys in force still serve
            }
            dispatch(id);
            return id;
        }
        m_waiting.push_back(id);
        if (m_failure && m_failedAt.msecsTo(now) < kPauseAfterFailureMs && !m_process->isRunning()) {
            // A run that failed just now is not repeated for every request.
            QTimer::singleShot(0, &m_context, [this] { failWaiting(*m_failure); });
        } else {
            renew();
        }
        return id;
    }

    void cancel(TransferId id) override
    {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return;
        }
        const TransferId inner = it->second.inner;
        m_transfers.erase(it);
        if (inner != 0) {
            m_http.cancel(inner);
        }
    }

    int credentialRuns() const { return m_process ? m_process->runs() : 0; }

private:
    static constexpr int kRenewAheadSeconds = 5 * 60;
    static constexpr int kMostResends = 2;
    static constexpr int kPauseAfterFailureMs = 15 * 1000;

    struct Transfer
    {
        std::optional<S3Client::RequestParts> parts; // none: request goes as it stands
        HttpRequest request;
        CompletionHandler onComplete;
        ProgressHandler onProgress;
        TransferId inner = 0;
        // The keys it was last signed with; refused: the service refused them.
        quint64 generation = 0;
        bool refused = false;
        int resends = 0;
        qint64 reported = 0;
    };

    bool keysUsable(const QDateTime& now) const
    {
        return m_generation > 0 && (!m_expiration || now < *m_expiration);
    }

    void dispatch(TransferId id)
    {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return;
        }
        Transfer& transfer = it->second;
        transfer.generation = m_generation;
        transfer.refused = false;
        HttpRequest request = transfer.parts ? m_sign(*transfer.parts) : transfer.request;
        transfer.inner = m_http.send(
            std::move(request), [this, id](const HttpResponse& response) { onAnswer(id, response); },
            [this, id](qint64 sent, qint64 total) { onProgress(id, sent, total); });
    }

    void onProgress(TransferId id, qint64 sent, qint64 total)
    {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end() || sent <= it->second.reported) {
            return;
        }
        it->second.reported = sent;
        if (it->second.onProgress) {
            ProgressHandler progress = it->second.onProgress; // it may cancel the transfer
            progress(sent, total);
        }
    }

    void onAnswer(TransferId id, const HttpResponse& response)
    {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return;
        }
        Transfer& transfer = it->second;
        transfer.inner = 0;
        if (m_process && transfer.parts && transfer.resends < kMostResends
            && refusesKeys(response, transfer)) {
            ++transfer.resends;
            systemLog(QStringLiteral("AGENT: the storage service refused the keys of s3.credential_process "
                                     "(%1); %2 %3 is sent again with new ones")
                          .arg(S3Client::outcomeOf(response).error().serviceCode,
                              QString::fromLatin1(transfer.parts->method), transfer.parts->key));
            if (transfer.generation != m_generation && keysUsable(m_clock.now())) {
                dispatch(id); // new keys came while it was in flight
                return;
            }
            transfer.refused = true;
            m_waiting.push_back(id);
            renew();
            return;
        }
        CompletionHandler complete = std::move(transfer.onComplete);
        m_transfers.erase(it);
        if (complete) {
            complete(response);
        }
    }

    // Whether the service says that the keys a request was signed with are
    // no longer good: expired, unknown, or to be renewed. A plain refusal
    // (AccessDenied, or a 403 without a body, a HEAD's) counts too, as the
    // RADOS Gateway refuses an expired session so, unless the keys are newer
    // than credentialDeniedAfterMs: then it is the keys' policy that refuses.
    bool refusesKeys(const HttpResponse& response, const Transfer& transfer) const
    {
        if (response.transportFailed || (response.status != 400 && response.status != 403)) {
            return false;
        }
        const QString code = S3Client::outcomeOf(response).error().serviceCode;
        if (code == QLatin1String("ExpiredToken") || code == QLatin1String("InvalidAccessKeyId")
            || code == QLatin1String("TokenRefreshRequired")) {
            return true;
        }
        if (response.status != 403 || (code != QLatin1String("AccessDenied") && !code.isEmpty())) {
            return false;
        }
        return transfer.generation != m_generation
            || m_obtainedAt.msecsTo(m_clock.now()) >= m_config.credentialDeniedAfterMs;
    }

    void renew()
    {
        if (m_process->isRunning()) {
            return;
        }
        m_process->run([this](const Result<ProcessCredentials>& result) { onRenewed(result); });
    }

    void onRenewed(const Result<ProcessCredentials>& result)
    {
        if (!result) {
            systemLog(QStringLiteral("AGENT: %1").arg(result.error().description));
            m_failure = result.error();
            m_failedAt = m_clock.now();
            if (!keysUsable(m_failedAt)) {
                failWaiting(*m_failure);
                return;
            }
            // The keys in force still serve what they were not refused for.
            std::vector<TransferId> waiting = std::move(m_waiting);
            m_waiting.clear();
            for (const TransferId id : waiting) {
                const auto it = m_transfers.find(id);
                if (it != m_transfers.end() && it->second.refused) {
                    fail(id, *m_failure);
                } else {
                    dispatch(id);
                }
            }
            return;
        }
        m_failure.reset();
        m_signer.setCredentials(result->credentials);
        m_expiration = result->expiration;
        m_obtainedAt = m_clock.now();
        ++m_generation;
        systemLog(QStringLiteral("AGENT: s3.credential_process gave keys %1")
                      .arg(m_expiration
                              ? QStringLiteral("until %1").arg(m_expiration->toUTC().toString(Qt::ISODate))
                              : QStringLiteral("that do not expire")));
        std::vector<TransferId> waiting = std::move(m_waiting);
        m_waiting.clear();
        for (const TransferId id : waiting) {
            dispatch(id);
        }
    }

    void failWaiting(const Error& error)
    {
        std::vector<TransferId> waiting = std::move(m_waiting);
        m_waiting.clear();
        for (const TransferId id : waiting) {
            fail(id, error);
        }
    }

    void fail(TransferId id, const Error& error)
    {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return;
        }
        CompletionHandler complete = std::move(it->second.onComplete);
        m_transfers.erase(it);
        HttpResponse response;
        response.transportFailed = true;
        response.errorCode = HttpErrorCode::kUserAuthenticationRequired;
        response.errorText = QStringLiteral("not sent: %1").arg(error.description);
        if (complete) {
            complete(response);
        }
    }

    HttpClient& m_http;
    RequestSigner& m_signer;
    const S3Config& m_config;
    const Clock& m_clock;
    Sign m_sign;
    std::unique_ptr<CredentialProcess> m_process;
    // The keys in force: their generation (0: none yet), when they came and when they expire.
    quint64 m_generation = 0;
    QDateTime m_obtainedAt;
    std::optional<QDateTime> m_expiration;
    // The last run's failure, while no run has succeeded since.
    std::optional<Error> m_failure;
    QDateTime m_failedAt;
    std::map<TransferId, Transfer> m_transfers;
    std::vector<TransferId> m_waiting;
    TransferId m_lastId = 0;
    QObject m_context;
};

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
    ~FilePut() override { cancel(); }

    void cancel() override
    {
        m_ended = true;
        if (m_transfer != 0) {
            m_client.http().cancel(m_transfer);
            m_transfer = 0;
        }
    }

    void stop() override
    {
        if (m_ended || m_transfer != 0) {
            return; // on its way: it ends as the service answers
        }
        m_digest.reset();
        QTimer::singleShot(0, &m_context, [this] { end(stoppedError()); });
    }

private:
    std::shared_ptr<const FileDescriptor> descriptor() const
    {
        return std::shared_ptr<const FileDescriptor>(m_file, &m_file->descriptor);
    }

    void onHashed(const Result<QByteArray>& sha256Hex)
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

    void send(const QByteArray& sha256Hex)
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

    void end(const Error& error)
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

// ListMultipartUploads page by page (GET /?uploads&prefix=P), within bounds:
// at most kMaxUploadListPages pages, each answer at most kMaxServiceXmlBytes,
// markers that go forward.
// A request in steps that ends with one answer to its caller's handler:
// once, and never after cancel().
template<class Handler> class AnsweringOperation : public S3Client::Operation
{
public:
    ~AnsweringOperation() override { cancel(); }

    void cancel() override
    {
        m_ended = true;
        m_handler = {};
        if (m_transfer != 0) {
            m_client.http().cancel(m_transfer);
            m_transfer = 0;
        }
    }

protected:
    AnsweringOperation(S3Client& client, HttpClient::TransferId id, Handler handler)
        : m_client(client)
        , m_id(id)
        , m_handler(std::move(handler))
    { }

    template<class Value> void answer(const Value& value)
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        m_client.retire(m_id);
        const Handler handler = std::move(m_handler);
        if (handler) {
            handler(value);
        }
    }

    S3Client& m_client;
    HttpClient::TransferId m_id;
    Handler m_handler;
    HttpClient::TransferId m_transfer = 0;
    bool m_ended = false;
    QObject m_context; // of queued steps
};

class UploadListing final : public AnsweringOperation<S3Client::UploadsHandler>
{
public:
    UploadListing(
        S3Client& client, HttpClient::TransferId id, QString prefix, S3Client::UploadsHandler onListed)
        : AnsweringOperation(client, id, std::move(onListed))
        , m_prefix(std::move(prefix))
    {
        QTimer::singleShot(0, &m_context, [this] { sendPage(); });
    }

    void stop() override
    {
        if (m_transfer == 0 && !m_ended) {
            QTimer::singleShot(0, &m_context, [this] { end(stoppedError()); });
        }
        m_stopping = true;
    }

private:
    void sendPage()
    {
        if (m_ended) {
            return;
        }
        QByteArray query = "uploads&max-uploads=" + QByteArray::number(kMaxUploadsPerPage);
        if (!m_prefix.isEmpty()) {
            query += "&prefix=" + encodeQueryComponent(m_prefix);
        }
        if (m_marker) {
            query += "&key-marker=" + encodeQueryComponent(m_marker->key)
                + "&upload-id-marker=" + encodeQueryComponent(m_marker->uploadId);
        }
        ++m_pages;
        m_transfer = m_client.sendSigned(S3Client::RequestParts("GET", QString(), query, false),
            [this](const HttpResponse& response) { onPage(response); });
    }

    void onPage(const HttpResponse& response)
    {
        m_transfer = 0;
        if (const Result<void> outcome = S3Client::outcomeOf(response); !outcome) {
            end(outcome.error());
            return;
        }
        const std::optional<ListedUploads> page = listedUploadsFromResult(response.body, m_prefix);
        if (!page) {
            end({HttpErrorCode::kCannotParseResponse,
                localized("The storage service did not list the multipart uploads in progress")});
            return;
        }
        m_listing.uploads.insert(m_listing.uploads.end(), page->uploads.begin(), page->uploads.end());
        if (!page->next) {
            finish();
            return;
        }
        // Only forward: a marker that does not move on, or one page too many, ends the listing short.
        const bool forward = !m_marker || page->next->key > m_marker->key
            || (page->next->key == m_marker->key && page->next->uploadId > m_marker->uploadId);
        if (!forward || m_pages >= kMaxUploadListPages || m_stopping) {
            m_listing.complete = false;
            finish();
            return;
        }
        m_marker = page->next;
        sendPage();
    }

    void finish() { answer(Result<MultipartUploadListing>(m_listing)); }
    void end(const Error& error) { answer(Result<MultipartUploadListing>(error)); }

    QString m_prefix;
    MultipartUploadListing m_listing;
    std::optional<OpenMultipartUpload> m_marker;
    int m_pages = 0;
    bool m_stopping = false;
};

std::optional<SignatureVersion> signatureFromSetting(const QString& text)
{
    const QString name = text.trimmed();
    if (name.compare(QLatin1String("v4"), Qt::CaseInsensitive) == 0) {
        return SignatureVersion::V4;
    }
    if (name.isEmpty() || name.compare(QLatin1String("v2"), Qt::CaseInsensitive) == 0) {
        return SignatureVersion::V2;
    }
    return std::nullopt;
}

Addressing addressingFromSetting(const QString& text)
{
    return text.compare(QLatin1String("path"), Qt::CaseInsensitive) == 0 ? Addressing::Path
                                                                         : Addressing::VirtualHosted;
}

S3Config S3Config::fromSettings(const Settings& settings)
{
    S3Config config;
    config.credentialProcess = settings.string(QStringLiteral("s3.credential_process")).trimmed();
    if (config.credentialProcess.isEmpty()) {
        config.credentials.accessKeyId = settings.string(QStringLiteral("s3.access_key_id"));
        config.credentials.secret = settings.secret(QStringLiteral("s3.secret_access_key"));
        config.secretProblem = settings.secretProblem(QStringLiteral("s3.secret_access_key"));
    }
    config.bucket = settings.string(QStringLiteral("s3.bucket"));
    config.endpoint = settings.string(QStringLiteral("s3.endpoint"));
    config.secure = settings.boolean(QStringLiteral("s3.secure"));
    config.addressing = addressingFromSetting(settings.string(QStringLiteral("s3.addressing")));
    config.caFile = settings.string(QStringLiteral("s3.ca_file"));
    const QString signature = settings.string(QStringLiteral("s3.signature"));
    if (const auto version = signatureFromSetting(signature)) {
        config.signature = *version;
    } else {
        systemLog(QStringLiteral("AGENT: s3.signature %1 is not v2 or v4; requests are signed with v2")
                      .arg(signature.trimmed()));
        config.signature = SignatureVersion::V2;
    }
    const QString region = settings.string(QStringLiteral("s3.region")).trimmed();
    if (!region.isEmpty()) {
        config.region = region;
    }
    config.partConcurrency = int(settings.integer(QStringLiteral("s3.parts_in_flight")));
    config.multipartThreshold = settings.byteSize(QStringLiteral("s3.multipart_threshold"));
    config.partSize = settings.byteSize(QStringLiteral("s3.part_size"));
    if (config.partSize < kMinPartSize) {
        systemLog(
            QStringLiteral("AGENT: s3.part_size is below the service's minimum; parts of 5 MiB are sent"));
        config.partSize = kMinPartSize;
    }
    config.lowSpeedSeconds = int(settings.integer(QStringLiteral("s3.low_speed_seconds")));
    config.maxRate = sendRateFromSettings(settings, "s3.max_rate");
    config.maxRateInMeeting = sendRateFromSettings(settings, "s3.max_rate_in_meeting");
    return config;
}

int httpHostConnections(const Settings& settings)
{
    const qint64 items = settings.integer(QStringLiteral("s3.items_in_flight"));
    const qint64 parts = std::max<qint64>(2, settings.integer(QStringLiteral("s3.parts_in_flight")));
    return int(std::max<qint64>(kDefaultHostConnections, items * parts));
}

Error stoppedError()
{
    return {HttpErrorCode::kCancelled, localized("The upload was stopped.")};
}

QString objectPath(const QString& key)
{
    QString path = key;
    path.replace(QLatin1Char(' '), QLatin1Char('+'));
    return QLatin1Char('/') + path;
}

QUrl objectUrl(const S3Config& config, const QString& key, const QByteArray& query)
{
    const QByteArray scheme = config.secure ? "https" : "http";
    const bool v4 = config.signature == SignatureVersion::V4;
    const QByteArray escapedPath
        = v4 ? encodePath(objectPath(key)) : objectPath(key).toUtf8().toPercentEncoding(kPathCharacters);
    QByteArray url;
    if (config.addressing == Addressing::Path) {
        const QByteArray bucket = v4 ? encodePath(config.bucket) : config.bucket.toUtf8().toPercentEncoding();
        url = scheme + "://" + config.endpoint.toUtf8() + '/' + bucket + escapedPath;
    } else {
        url = scheme + "://" + config.bucket.toUtf8() + '.' + config.endpoint.toUtf8() + escapedPath;
    }
    if (!query.isEmpty()) {
        url += '?' + query;
    }
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

QString reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return QStringLiteral("continue");
    case 101:
        return QStringLiteral("switching protocols");
    case 200:
        return QStringLiteral("ok");
    case 201:
        return QStringLiteral("created");
    case 202:
        return QStringLiteral("accepted");
    case 203:
        return QStringLiteral("non-authoritative information");
    case 204:
        return QStringLiteral("no content");
    case 205:
        return QStringLiteral("reset content");
    case 206:
        return QStringLiteral("partial content");
    case 300:
        return QStringLiteral("multiple choices");
    case 301:
        return QStringLiteral("moved permanently");
    case 302:
        return QStringLiteral("found");
    case 303:
        return QStringLiteral("see other");
    case 304:
        return QStringLiteral("not modified");
    case 305:
        return QStringLiteral("use proxy");
    case 307:
        return QStringLiteral("temporary redirect");
    case 308:
        return QStringLiteral("permanent redirect");
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("unauthorized");
    case 402:
        return QStringLiteral("payment required");
    case 403:
        return QStringLiteral("forbidden");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 406:
        return QStringLiteral("not acceptable");
    case 407:
        return QStringLiteral("proxy authentication required");
    case 408:
        return QStringLiteral("request timeout");
    case 409:
        return QStringLiteral("conflict");
    case 410:
        return QStringLiteral("gone");
    case 411:
        return QStringLiteral("length required");
    case 412:
        return QStringLiteral("precondition failed");
    case 413:
        return QStringLiteral("content too large");
    case 414:
        return QStringLiteral("uri too long");
    case 415:
        return QStringLiteral("unsupported media type");
    case 416:
        return QStringLiteral("range not satisfiable");
    case 417:
        return QStringLiteral("expectation failed");
    case 421:
        return QStringLiteral("misdirected request");
    case 422:
        return QStringLiteral("unprocessable content");
    case 426:
        return QStringLiteral("upgrade required");
    case 428:
        return QStringLiteral("precondition required");
    case 429:
        return QStringLiteral("too many requests");
    case 431:
        return QStringLiteral("request header fields too large");
    case 500:
        return QStringLiteral("internal server error");
    case 501:
        return QStringLiteral("not implemented");
    case 502:
        return QStringLiteral("bad gateway");
    case 503:
        return QStringLiteral("service unavailable");
    case 504:
        return QStringLiteral("gateway timeout");
    case 505:
        return QStringLiteral("http version not supported");
    case 507:
        return QStringLiteral("insufficient storage");
    case 511:
        return QStringLiteral("network authentication required");
    default:
        break;
    }
    switch (status / 100) {
    case 1:
        return QStringLiteral("informational");
    case 2:
        return QStringLiteral("success");
    case 3:
        return QStringLiteral("redirection");
    case 4:
        return QStringLiteral("client error");
    case 5:
        return QStringLiteral("server error");
    default:
        return QStringLiteral("unknown status");
    }
}

QString requestFailedDescription(int status)
{
    return localizedFormat("Request failed: %@ (%ld)", {reasonPhrase(status), qint64(status)});
}

bool isLastingRefusal(const Error& error)
{
    // The settings are read once: a secret missing now is missing until the next start.
    if (error.code == HttpErrorCode::kUserAuthenticationRequired) {
        return true;
    }
    switch (error.status) {
    case 403:
        return true;
    case 400:
        return error.serviceCode != QLatin1String("RequestTimeout");
    case 404:
        // A multipart upload the service dropped is begun afresh by the next pass.
        return error.serviceCode != QLatin1String("NoSuchUpload")
            && error.serviceCode != QLatin1String("NoSuchKey");
    default:
        return false;
    }
}

S3Client::S3Client(S3Config config, HttpClient& http, const Clock& clock)
    : m_config(std::move(config))
    , m_refusal(refusalFor(m_config))
    , m_http(m_refusal ? *m_refusal : http)
    , m_clock(clock)
    , m_signer(makeSigner(m_config))
    , m_sender(std::make_unique<SigningSender>(m_http, *m_signer, m_config, m_clock,
          [this](const RequestParts& parts) { return signedRequest(parts); }))
    , m_sendLimit(std::make_shared<SendRateLimit>(m_config.maxRate))
{ }

HttpClient& S3Client::http()
{
    return *m_sender;
}

HttpClient::TransferId S3Client::sendSigned(const RequestParts& parts,
    HttpClient::CompletionHandler onComplete, HttpClient::ProgressHandler onProgress)
{
    return m_sender->sendSigned(parts, std::move(onComplete), std::move(onProgress));
}

int S3Client::credentialRuns() const
{
    return m_sender->credentialRuns();
}

void S3Client::setInMeeting(bool inMeeting)
{
    const qint64 rate
        = inMeeting && m_config.maxRateInMeeting > 0 ? m_config.maxRateInMeeting : m_config.maxRate;
    if (rate != m_sendLimit->rate()) {
        systemLog(QStringLiteral("AGENT: uploads %1 (%2)")
                      .arg(rate > 0 ? QStringLiteral("at most %1 bytes per second").arg(rate)
                                    : QStringLiteral("at any rate"),
                          inMeeting ? QStringLiteral("in a meeting") : QStringLiteral("no meeting")));
        m_sendLimit->setRate(rate);
    }
}

qint64 S3Client::sendRate() const
{
    return m_sendLimit->rate();
}

S3Client::~S3Client()
{
    for (auto& [id, operation] : m_operations) {
        operation->cancel();
    }
    m_operations.clear();
}

HttpRequest S3Client::signedRequest(const RequestParts& parts) const
{
    HttpRequest request;
    request.method = parts.method;
    request.url = objectUrl(m_config, parts.key, parts.query);
    if (parts.publicRead) {
        request.headers.append(qMakePair(QByteArray("x-amz-acl"), QByteArray("public-read")));
    }
    // The requests that make an object, a single PUT and the create of a
    // multipart upload, give it the type of its key's extension (signed in
    // either version); parts, completes and deletes carry none.
    const bool makesObject = (parts.method == "PUT" && parts.query.isEmpty())
        || (parts.method == "POST" && parts.query == "uploads");
    if (makesObject) {
        request.headers.append(qMakePair(QByteArray("Content-Type"), contentTypeForKey(parts.key)));
    }
    request.body = parts.body;
    request.bodyFile = parts.bodyFile;
    request.bodyFileOffset = parts.bodyFileOffset;
    request.bodyFileLength = parts.bodyFileLength;
    request.bodyDescriptor = parts.bodyDescriptor;
    request.caFile = m_config.caFile;
    request.lowSpeedSeconds = m_config.lowSpeedSeconds;
    request.lowSpeedBytesPerSecond = kLowSpeedBytesPerSecond;
    request.deadlineSeconds = kRequestDeadlineSeconds;
    // Creates, completes and listings answer a document; the rest (PUTs,
    // HEADs, DELETEs) an <Error> at most. No object is ever read back.
    const bool answersDocument = parts.method == "POST" || parts.method == "GET";
    request.maxAnswerBytes = answersDocument ? kMaxServiceXmlBytes : kMaxServiceErrorBytes;
    if (!parts.bodyFile.isEmpty() || parts.bodyDescriptor) {
        request.sendLimit = m_sendLimit;
    }
    // The path below the bucket as it goes on the wire: what the service signs.
    QString sentPath = request.url.path(QUrl::FullyEncoded);
    if (m_config.addressing == Addressing::Path) {
        sentPath = sentPath.mid(sentPath.indexOf(QLatin1Char('/'), 1));
    }
    m_signer->sign(request, sentPath, m_clock.now(), parts.bodyFileSha256);
    return request;
}

HttpRequest S3Client::putObjectRequest(const QString& filePath, const QString& key) const
{
    RequestParts parts("PUT", key);
    parts.bodyFile = filePath;
    return signedRequest(parts);
}

HttpRequest S3Client::deleteObjectRequest(const QString& key) const
{
    return signedRequest(S3Client::RequestParts("DELETE", key));
}

HttpClient::TransferId S3Client::putObjectFromFile(const QString& filePath, const QString& key,
    SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress, Resumable resumable)
{
    // The file is opened once: every byte sent, in one PUT or in parts, is
    // read from this descriptor, whatever its path names later.
    Result<ReadableFile> opened = openForReading(filePath);
    const HttpClient::TransferId id = ++m_lastOperation | kOperationIdBit;
    if (opened && (resumable.from || usesMultipartUpload(opened->size, m_config.multipartThreshold))) {
        auto upload = std::make_unique<MultipartUpload>(*this, id, filePath, key,
            std::make_shared<const ReadableFile>(std::move(*opened)), std::move(onSuccess),
            std::move(onFailure), std::move(onProgress), std::move(resumable));
        MultipartUpload& started = *upload;
        m_operations.emplace(id, std::move(upload));
        started.start();
        return id;
    }
    Result<std::shared_ptr<const ReadableFile>> file = opened
        ? Result<std::shared_ptr<const ReadableFile>>(
            std::make_shared<const ReadableFile>(std::move(*opened)))
        : Result<std::shared_ptr<const ReadableFile>>(opened.error());
    m_operations.emplace(id,
        std::make_unique<FilePut>(*this, id, filePath, key, std::move(file), std::move(onSuccess),
            std::move(onFailure), std::move(onProgress)));
    return id;
}

namespace {
std::optional<ObjectHead> objectHeadFrom(const HttpResponse& response);
} // namespace

HttpClient::TransferId S3Client::headObject(const QString& key, HeadHandler onHead)
{
    return sendSigned(
        RequestParts("HEAD", key, {}, false), [onHead = std::move(onHead)](const HttpResponse& response) {
            if (!onHead) {
                return;
            }
            if (!response.transportFailed && response.status == 404) {
                onHead(std::optional<ObjectHead>());
                return;
            }
            if (const Result<void> outcome = outcomeOf(response); !outcome) {
                onHead(outcome.error());
                return;
            }
            const std::optional<ObjectHead> head = objectHeadFrom(response);
            if (!head) {
                onHead(Error {HttpErrorCode::kCannotParseResponse,
                    localized("The storage service did not give the size of the object")});
                return;
            }
            onHead(head);
        });
}

// findStored(): HEAD, then the file's ETag on the thread pool.
class StoredObjectProbe final : public AnsweringOperation<S3Client::FoundHandler>
{
public:
    StoredObjectProbe(S3Client& client, HttpClient::TransferId id, QString path, QString key,
        S3Client::FoundHandler onFound)
        : AnsweringOperation(client, id, std::move(onFound))
        , m_path(std::move(path))
        , m_key(std::move(key))
    {
        QTimer::singleShot(0, &m_context, [this] { start(); });
    }

    void cancel() override
    {
        m_digest.reset();
        AnsweringOperation::cancel();
    }
    void stop() override
    {
        m_digest.reset();
        if (m_transfer == 0) {
            QTimer::singleShot(0, &m_context, [this] { end(std::nullopt); });
        }
    }

private:
    void start()
    {
        Result<ReadableFile> opened = openForReading(m_path);
        if (!opened || m_ended) {
            end(std::nullopt);
            return;
        }
        m_file = std::make_shared<const FileDescriptor>(std::move(opened->descriptor));
        m_size = opened->size;
        m_transfer = m_client.headObject(m_key, [this](const Result<std::optional<ObjectHead>>& head) {
            m_transfer = 0;
            if (!head || !*head || (*head)->size != m_size || (*head)->etag.isEmpty()) {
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

    static bool sameETag(const QByteArray& a, const QByteArray& b)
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

    void end(const std::optional<HttpResponse>& stored) { answer(stored); }

    QString m_path;
    QString m_key;
    std::shared_ptr<const FileDescriptor> m_file;
    qint64 m_size = 0;
    QByteArray m_etag;
    std::unique_ptr<BackgroundDigest> m_digest;
};

HttpClient::TransferId S3Client::findStored(const QString& filePath, const QString& key, FoundHandler onFound)
{
    const HttpClient::TransferId id = ++m_lastOperation | kOperationIdBit;
    m_operations.emplace(
        id, std::make_unique<StoredObjectProbe>(*this, id, filePath, key, std::move(onFound)));
    return id;
}

HttpClient::TransferId S3Client::listMultipartUploads(const QString& prefix, UploadsHandler onListed)
{
    const HttpClient::TransferId id = ++m_lastOperation | kOperationIdBit;
    m_operations.emplace(id, std::make_unique<UploadListing>(*this, id, prefix, std::move(onListed)));
    return id;
}

namespace {

std::optional<ObjectHead> objectHeadFrom(const HttpResponse& response)
{
    const QByteArray length = response.header("Content-Length");
    bool ok = !length.isEmpty() && length.size() <= 19
        && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    const qint64 size = ok ? length.toLongLong(&ok) : 0;
    if (!ok || size < 0 || size > kMaxPartSize * kMaxParts) {
        return std::nullopt;
    }
    const QByteArray etag = response.header("ETag");
    return ObjectHead {size, isUsableETag(etag) ? etag : QByteArray()};
}

} // namespace

HttpClient::TransferId S3Client::deleteObject(
    const QString& key, SuccessHandler onSuccess, FailureHandler onFailure)
{
    return send(RequestParts("DELETE", key), std::move(onSuccess), std::move(onFailure), {});
}

void S3Client::cancel(HttpClient::TransferId id)
{
    end(id, &Operation::cancel);
}

void S3Client::abandon(HttpClient::TransferId id)
{
    end(id, &Operation::abandon);
}

void S3Client::end(HttpClient::TransferId id, void (Operation::*how)())
{
    if ((id & kOperationIdBit) == 0) {
        m_sender->cancel(id);
        return;
    }
    const auto it = m_operations.find(id);
    if (it != m_operations.end()) {
        (it->second.get()->*how)();
    }
}

void S3Client::abortMultipartUpload(
    const QString& key, const QString& uploadId, std::function<void(bool)> onEnded)
{
    if (!isUsableUploadId(uploadId)) {
        // Without an id the DELETE would remove the object itself.
        if (onEnded) {
            QMetaObject::invokeMethod(
                &m_context, [onEnded] { onEnded(false); }, Qt::QueuedConnection);
        }
        return;
    }
    const QString what = QStringLiteral("%1 (upload %2)").arg(key, uploadId);
    sendSigned(RequestParts("DELETE", key, "uploadId=" + encodeQueryComponent(uploadId), false),
        [what, onEnded = std::move(onEnded)](const HttpResponse& response) {
            const Result<void> outcome = outcomeOf(response);
            const bool ended = outcome || isNoSuchUpload(response);
            if (!ended) {
                systemLog(QStringLiteral("AGENT: the multipart upload of %1 could not be aborted: %2")
                              .arg(what, outcome.error().description));
            }
            if (onEnded) {
                onEnded(ended);
            }
        });
}

bool S3Client::isNoSuchUpload(const HttpResponse& response)
{
    if (response.transportFailed || response.status != 404) {
        return false;
    }
    // Ceph's RADOS Gateway answers NoSuchKey for an upload it has dropped.
    const std::optional<ServiceError> error = serviceErrorFromBody(response.body);
    return error
        && (error->code == QLatin1String("NoSuchUpload") || error->code == QLatin1String("NoSuchKey"));
}

void S3Client::stop(HttpClient::TransferId id)
{
    const auto it = m_operations.find(id);
    if (it != m_operations.end()) {
        it->second->stop();
    }
}

void S3Client::retire(HttpClient::TransferId id)
{
    QMetaObject::invokeMethod(
        &m_context, [this, id] { m_operations.erase(id); }, Qt::QueuedConnection);
}

Result<void> S3Client::outcomeOf(const HttpResponse& response)
{
    if (response.transportFailed) {
        return Error {response.errorCode, response.errorText};
    }
    if (response.status < 200 || response.status > 299) {
        Error refusal {HttpErrorCode::kBadServerResponse, requestFailedDescription(response.status)};
        refusal.status = response.status;
        // An <Error> document is small; a longer body or code is none of the service's.
        constexpr qsizetype kLongestServiceCode = 64;
        if (response.body.size() <= kMaxServiceErrorBytes) {
            if (const std::optional<ServiceError> error = serviceErrorFromBody(response.body);
                error && error->code.size() <= kLongestServiceCode) {
                refusal.serviceCode = error->code;
                refusal.serviceMessage = error->message.left(Error::kLongestServiceMessage);
            }
        }
        return refusal;
    }
    return {};
}

HttpClient::TransferId S3Client::send(
    const RequestParts& parts, SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress)
{
    HttpClient::ProgressHandler progress;
    if (onProgress) {
        progress = [onProgress = std::move(onProgress), reported = std::make_shared<qint64>(0)](
                       qint64 sent, qint64 total) {
            const qint64 step = sent - *reported;
            *reported = sent;
            onProgress(step, sent, total);
        };
    }
    auto complete
        = [onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)](const HttpResponse& response) {
              if (const Result<void> outcome = outcomeOf(response); !outcome) {
                  if (onFailure) {
                      onFailure(outcome.error());
                  }
              } else if (onSuccess) {
                  onSuccess(response);
              }
          };
    return m_sender->sendSigned(parts, std::move(complete), std::move(progress));
}

} // namespace qv::storage
