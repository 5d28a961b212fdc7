#include "upload/storage/MultipartUpload.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/SignatureV4.h"

#include <QTimer>

namespace qv::storage {
namespace {

QByteArray uploadIdQuery(const QString& uploadId)
{
    return "uploadId=" + encodeQueryComponent(uploadId);
}

bool isLocalFileError(int code)
{
    return code == HttpErrorCode::kFileNoSuchFile || code == HttpErrorCode::kFileNoPermission
        || code == HttpErrorCode::kFileReadUnknown;
}

// Parts hashed ahead of those being sent, per slot of partConcurrency.
constexpr int kHashedAheadPerSlot = 2;

} // namespace

MultipartUpload::MultipartUpload(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
    qint64 fileSize, S3Client::SuccessHandler onSuccess, S3Client::FailureHandler onFailure,
    S3Client::ProgressHandler onProgress)
    : m_client(client)
    , m_id(id)
    , m_filePath(std::move(filePath))
    , m_key(std::move(key))
    , m_fileSize(fileSize)
    , m_onSuccess(std::move(onSuccess))
    , m_onFailure(std::move(onFailure))
    , m_onProgress(std::move(onProgress))
{
    for (const PartRange& range : planParts(m_fileSize, m_client.config().partSize)) {
        Part part;
        part.range = range;
        m_parts.push_back(std::move(part));
    }
}

MultipartUpload::~MultipartUpload()
{
    m_creating = false;
    stopTransfers();
}

void MultipartUpload::start()
{
    m_creating = true;
    hashAhead(); // while the upload is being created
    m_stepTransfer
        = m_client.http().send(m_client.signedRequest(S3Client::RequestParts("POST", m_key, "uploads")),
            [this](const HttpResponse& response) { onCreated(response); });
}

void MultipartUpload::cancel()
{
    if (m_finished || m_cancelled) {
        return;
    }
    m_cancelled = true;
    m_onSuccess = {};
    m_onFailure = {};
    m_onProgress = {};
    if (m_creating) {
        // The service may already have made the upload: wait for its id to abort it.
        return;
    }
    stopTransfers();
    abortOnService();
    finish();
}

void MultipartUpload::stop()
{
    if (m_finished || m_cancelled || m_stopping) {
        return;
    }
    m_stopping = true;
    // Hashes of parts that will not be sent are not needed; retries waiting
    // for their delay are not sent again (their timers check m_stopping).
    for (Part& part : m_parts) {
        if (!part.sent) {
            part.digest.reset();
        }
    }
    if (m_creating || m_stepTransfer != 0) {
        // The create (its id is needed to abort) or the complete is in flight: it ends first.
        return;
    }
    // The caller's handler runs after this returns, as for any other end.
    QTimer::singleShot(0, &m_context, [this] { endIfStopped(); });
}

int MultipartUpload::partsInFlight() const
{
    return int(
        std::count_if(m_parts.begin(), m_parts.end(), [](const Part& part) { return part.transfer != 0; }));
}

void MultipartUpload::endIfStopped()
{
    if (!m_stopping || m_finished || m_creating || m_stepTransfer != 0 || partsInFlight() > 0) {
        return;
    }
    fail(stoppedError());
}

void MultipartUpload::onCreated(const HttpResponse& response)
{
    m_creating = false;
    m_stepTransfer = 0;
    const Result<void> outcome = S3Client::outcomeOf(response);
    const std::optional<QString> uploadId = outcome ? uploadIdFromResult(response.body) : std::nullopt;
    if (uploadId) {
        m_uploadId = *uploadId;
    }
    if (m_cancelled) {
        abortOnService();
        finish();
        return;
    }
    if (!outcome) {
        fail(outcome.error());
        return;
    }
    if (m_stopping) {
        endIfStopped();
        return;
    }
    if (!uploadId) {
        fail({HttpErrorCode::kCannotParseResponse,
            localized("The storage service did not give an id for the multipart upload")});
        return;
    }
    startMoreParts();
}

void MultipartUpload::startMoreParts()
{
    if (m_stopping) {
        endIfStopped();
        return;
    }
    int running = 0;
    for (const Part& part : m_parts) {
        running += part.started && !part.done ? 1 : 0;
    }
    const int concurrency = std::max(1, m_client.config().partConcurrency);
    // Signed by its hash (version 4 over plain HTTP), a part takes a slot
    // once its hash is known: parts go out as their hashes end, and one whose
    // hash takes longer holds no slot that a hashed part could send in.
    const bool hashed = m_client.wantsBodyFileHash();
    for (Part& part : m_parts) {
        if (running >= concurrency) {
            break;
        }
        if (!part.started && (!hashed || !part.sha256.isEmpty())) {
            ++running;
            startPart(part);
        }
    }
    hashAhead();
    if (std::all_of(m_parts.begin(), m_parts.end(), [](const Part& part) { return part.done; })) {
        sendComplete();
    }
}

void MultipartUpload::startPart(Part& part)
{
    part.started = true;
    sendPart(part);
}

void MultipartUpload::hashAhead()
{
    if (!m_client.wantsBodyFileHash() || m_stopping || m_finished) {
        return;
    }
    // The parts not sent yet, in order: the first few are hashed (or being hashed).
    const int ahead = std::max(1, m_client.config().partConcurrency) * kHashedAheadPerSlot;
    int counted = 0;
    for (Part& part : m_parts) {
        if (part.sent || part.done) {
            continue;
        }
        if (counted++ >= ahead) {
            break;
        }
        if (!part.digest && part.sha256.isEmpty()) {
            part.digest = std::make_unique<BackgroundDigest>(m_filePath, part.range.offset, part.range.length,
                [this, &part](const Result<QByteArray>& sha256Hex) { onPartHashed(part, sha256Hex); });
        }
    }
}

void MultipartUpload::onPartHashed(Part& part, const Result<QByteArray>& sha256Hex)
{
    if (m_finished || m_stopping) {
        return;
    }
    if (!sha256Hex) {
        fail(sha256Hex.error());
        return;
    }
    part.sha256 = *sha256Hex;
    // Once the upload is made, the part may take a free slot, and the window
    // of parts hashed ahead moves on with it: the worker threads stay busy.
    if (!m_creating) {
        startMoreParts();
    }
}

void MultipartUpload::sendPart(Part& part)
{
    part.sent = true;
    S3Client::RequestParts request("PUT", m_key,
        "partNumber=" + QByteArray::number(part.range.number) + '&' + uploadIdQuery(m_uploadId), false);
    request.bodyFile = m_filePath;
    request.bodyFileOffset = part.range.offset;
    request.bodyFileLength = part.range.length;
    request.bodyFileSha256 = part.sha256;
    part.transfer = m_client.http().send(
        m_client.signedRequest(request),
        [this, &part](const HttpResponse& response) { onPartAnswered(part, response); },
        [this, &part](qint64 sent, qint64) { onPartProgress(part, sent); });
}

void MultipartUpload::onPartProgress(Part& part, qint64 sent)
{
    // A part sent again counts only the bytes beyond what its earlier attempt reported.
    if (sent <= part.reported) {
        return;
    }
    const qint64 step = sent - part.reported;
    part.reported = sent;
    m_reported += step;
    if (m_onProgress) {
        m_onProgress(step, m_reported, m_fileSize);
    }
}

void MultipartUpload::onPartAnswered(Part& part, const HttpResponse& response)
{
    part.transfer = 0;
    Result<void> outcome = S3Client::outcomeOf(response);
    if (outcome) {
        part.etag = response.header("ETag");
        if (part.etag.isEmpty()) {
            outcome = Error {HttpErrorCode::kBadServerResponse,
                localizedFormat("The storage service gave no ETag for part %d", {qint64(part.range.number)})};
        }
    }
    if (!outcome) {
        partFailed(part, outcome.error());
        return;
    }
    onPartProgress(part, part.range.length);
    part.done = true;
    startMoreParts();
}

void MultipartUpload::partFailed(Part& part, const Error& error)
{
    if (m_stopping) {
        endIfStopped(); // not sent again
        return;
    }
    const QList<int>& delays = m_client.config().partRetryDelaysMs;
    if (isLocalFileError(error.code) || part.failures >= delays.size()) {
        fail(error);
        return;
    }
    const int delay = delays[part.failures++];
    systemLog(QStringLiteral("AGENT: part %1 of %2 failed (%3); sending it again in %4 ms")
                  .arg(part.range.number)
                  .arg(m_key, error.description)
                  .arg(delay));
    QTimer::singleShot(delay, &m_context, [this, &part] {
        if (!m_finished && !m_stopping) {
            sendPart(part);
        }
    });
}

void MultipartUpload::sendComplete()
{
    QList<QByteArray> etags;
    for (const Part& part : m_parts) {
        etags << part.etag;
    }
    S3Client::RequestParts request("POST", m_key, uploadIdQuery(m_uploadId), false);
    request.body = completeMultipartUploadBody(etags);
    m_stepTransfer = m_client.http().send(
        m_client.signedRequest(request), [this](const HttpResponse& response) { onCompleted(response); });
}

void MultipartUpload::onCompleted(const HttpResponse& response)
{
    // A stop that came while the complete was in flight changes nothing: the
    // object is stored (or not) as the answer says.
    m_stepTransfer = 0;
    Result<void> outcome = S3Client::outcomeOf(response);
    if (outcome) {
        // The service may answer 200 and still have failed: the body then is an <Error>.
        if (const std::optional<ServiceError> error = serviceErrorFromBody(response.body)) {
            outcome = Error {HttpErrorCode::kBadServerResponse,
                localizedFormat("Request failed: %@ (%@)", {error->message, error->code})};
        }
    }
    if (!outcome) {
        fail(outcome.error());
        return;
    }
    HttpResponse stored = response;
    stored.url.setQuery(QString()); // the object's URL, as a single PUT gives it
    const S3Client::SuccessHandler onSuccess = std::move(m_onSuccess);
    finish();
    if (onSuccess) {
        onSuccess(stored);
    }
}

void MultipartUpload::fail(const Error& error)
{
    if (m_finished) {
        return;
    }
    stopTransfers();
    abortOnService();
    const S3Client::FailureHandler onFailure = std::move(m_onFailure);
    finish();
    if (onFailure) {
        onFailure(error);
    }
}

void MultipartUpload::abortOnService()
{
    if (m_uploadId.isEmpty()) {
        return;
    }
    // Nothing of this object is needed for the answer: it may be gone by then.
    const QString what = QStringLiteral("%1 (upload %2)").arg(m_key, m_uploadId);
    m_client.http().send(
        m_client.signedRequest(S3Client::RequestParts("DELETE", m_key, uploadIdQuery(m_uploadId), false)),
        [what](const HttpResponse& response) {
            if (const Result<void> outcome = S3Client::outcomeOf(response); !outcome) {
                systemLog(QStringLiteral("AGENT: the multipart upload of %1 could not be aborted: %2")
                              .arg(what, outcome.error().description));
            }
        });
    m_uploadId.clear();
}

void MultipartUpload::stopTransfers()
{
    for (Part& part : m_parts) {
        if (part.transfer != 0) {
            m_client.http().cancel(part.transfer);
            part.transfer = 0;
        }
    }
    if (m_stepTransfer != 0 && !m_creating) {
        m_client.http().cancel(m_stepTransfer);
        m_stepTransfer = 0;
    }
    // Retry timers and running digests check m_finished, and end with this object.
}

void MultipartUpload::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_onSuccess = {};
    m_onFailure = {};
    m_onProgress = {};
    m_client.retire(m_id);
}

} // namespace qv::storage
