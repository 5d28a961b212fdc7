#include "upload/storage/S3Client.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "net/ReadableFile.h"
#include "upload/storage/ContentTypes.h"
#include "upload/storage/FilePut.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/MultipartUpload.h"
#include "upload/storage/RefusingHttpClient.h"
#include "upload/storage/SignatureV2.h"
#include "upload/storage/SignatureV4.h"
#include "upload/storage/SigningSender.h"
#include "upload/storage/StoredObjectProbe.h"
#include "upload/storage/UploadListing.h"

#include <algorithm>

namespace qv::storage {
namespace {

// Ids of the client's own operations have the top bit set, so they never meet
// the HTTP client's (which count up from 1).
constexpr HttpClient::TransferId kOperationIdBit = HttpClient::TransferId(1) << 63;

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

// What a HEAD's answer tells of the object; none without a usable size.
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
