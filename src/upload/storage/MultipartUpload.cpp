#include "upload/storage/MultipartUpload.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/SignatureV4.h"

#include <QRegularExpression>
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
        || code == HttpErrorCode::kFileReadUnknown || code == HttpErrorCode::kFileChanged;
}

// Whether an ETag has the form a completion from parts gives it: "HEX-N".
bool isMultipartETag(const QByteArray& etag)
{
    static const QRegularExpression form(QStringLiteral("^\"?[0-9a-fA-F]{32}-[0-9]{1,5}\"?$"));
    return form.match(QString::fromLatin1(etag)).hasMatch();
}

// Parts hashed ahead of those being sent, per slot of partConcurrency.
constexpr int kHashedAheadPerSlot = 2;

} // namespace

MultipartUpload::MultipartUpload(S3Client& client, HttpClient::TransferId id, QString filePath, QString key,
    std::shared_ptr<const ReadableFile> file, S3Client::SuccessHandler onSuccess,
    S3Client::FailureHandler onFailure, S3Client::ProgressHandler onProgress, S3Client::Resumable resumable)
    : m_client(client)
    , m_id(id)
    , m_filePath(std::move(filePath))
    , m_key(std::move(key))
    , m_file(std::move(file))
    , m_fileSize(m_file->size)
    , m_onSuccess(std::move(onSuccess))
    , m_onFailure(std::move(onFailure))
    , m_onProgress(std::move(onProgress))
    , m_resumeFrom(std::move(resumable.from))
    , m_onState(std::move(resumable.onState))
{
    // A continued upload keeps the part size it was begun with.
    m_partSize = partSizeFor(m_fileSize, m_resumeFrom ? m_resumeFrom->partSize : m_client.config().partSize);
    for (const PartRange& range : planParts(m_fileSize, m_partSize)) {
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

std::shared_ptr<const FileDescriptor> MultipartUpload::descriptor() const
{
    return std::shared_ptr<const FileDescriptor>(m_file, &m_file->descriptor);
}

void MultipartUpload::start()
{
    m_creating = true;
    if (m_resumeFrom && m_resumeFrom->file && *m_resumeFrom->file != m_file->identity) {
        // Its parts are of another state of the file (replaced, or rewritten
        // since, even to the same size and modification time).
        systemLog(QStringLiteral("AGENT: the file %1 changed since the multipart upload %2 of %3 began; "
                                 "the upload is aborted and the file sent afresh")
                      .arg(m_filePath, m_resumeFrom->uploadId, m_key));
        if (isUsableUploadId(m_resumeFrom->uploadId)) {
            std::function<void(bool)> onEnded;
            if (m_onState) {
                onEnded = [onState = m_onState, state = *m_resumeFrom](bool ended) {
                    if (ended) {
                        onState(state, false);
                    }
                };
            }
            m_client.abortMultipartUpload(m_key, m_resumeFrom->uploadId, std::move(onEnded));
        }
        m_resumeFrom.reset();
    }
    if (m_resumeFrom && isUsableUploadId(m_resumeFrom->uploadId)) {
        m_uploadId = m_resumeFrom->uploadId;
        listParts();
        return;
    }
    sendCreate();
}

void MultipartUpload::sendCreate()
{
    hashAhead(); // while the upload is being created
    m_stepTransfer = m_client.sendSigned(S3Client::RequestParts("POST", m_key, "uploads"),
        [this](const HttpResponse& response) { onCreated(response); });
}

void MultipartUpload::listParts()
{
    QByteArray query = uploadIdQuery(m_uploadId);
    if (m_listMarker > 0) {
        query += "&part-number-marker=" + QByteArray::number(m_listMarker);
    }
    m_stepTransfer = m_client.sendSigned(S3Client::RequestParts("GET", m_key, query, false),
        [this](const HttpResponse& response) { onListed(response); });
}

void MultipartUpload::onListed(const HttpResponse& response)
{
    m_stepTransfer = 0;
    if (m_cancelled) {
        m_creating = false;
        abortOnService();
        finish();
        return;
    }
    if (S3Client::isNoSuchUpload(response)) {
        systemLog(QStringLiteral("AGENT: the service no longer knows the multipart upload %1 of %2; "
                                 "the file is sent afresh")
                      .arg(m_uploadId, m_key));
        reportState(false);
        m_uploadId.clear();
        m_listed.clear();
        if (m_stopping) {
            m_creating = false;
            endIfStopped();
            return;
        }
        sendCreate();
        return;
    }
    const Result<void> outcome = S3Client::outcomeOf(response);
    const std::optional<ListedParts> page = outcome ? listedPartsFromResult(response.body) : std::nullopt;
    if (!page) {
        m_creating = false;
        fail(outcome ? Error {HttpErrorCode::kCannotParseResponse,
                 localized("The storage service did not list the parts of the multipart upload")}
                     : outcome.error());
        return;
    }
    m_listed.insert(m_listed.end(), page->parts.begin(), page->parts.end());
    // Pages go on only forward, and no further than the parts the file has.
    if (page->nextMarker && *page->nextMarker > m_listMarker && m_listed.size() < m_parts.size()) {
        m_listMarker = *page->nextMarker;
        listParts();
        return;
    }
    m_creating = false;
    if (m_stopping) {
        endIfStopped();
        return;
    }
    takeListedParts();
    reportState(true);
    startMoreParts();
}

void MultipartUpload::takeListedParts()
{
    const auto unquoted = [](QByteArrayView etag) {
        return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' ? etag.sliced(1, etag.size() - 2)
                                                                             : etag;
    };
    // A part counts as stored when the service lists it as it was recorded:
    // the same ETag, the size the plan gives it.
    for (const StoredPart& recorded : m_resumeFrom->parts) {
        if (recorded.number < 1 || recorded.number > int(m_parts.size())) {
            continue;
        }
        Part& part = m_parts[std::size_t(recorded.number - 1)];
        const auto listed = std::find_if(m_listed.begin(), m_listed.end(),
            [&recorded](const StoredPart& entry) { return entry.number == recorded.number; });
        if (part.done || listed == m_listed.end() || listed->size != part.range.length
            || recorded.size != part.range.length || unquoted(listed->etag) != unquoted(recorded.etag)) {
            continue;
        }
        part.etag = listed->etag;
        part.started = part.sent = part.done = true;
        part.reported = part.range.length;
        m_reported += part.range.length;
    }
    m_listed.clear();
    if (m_onProgress && m_reported > 0) {
        m_onProgress(0, m_reported, m_fileSize);
    }
}

void MultipartUpload::reportState(bool open)
{
    if (!m_onState || m_uploadId.isEmpty()) {
        return;
    }
    MultipartState state {m_uploadId, m_partSize, {}, m_file->identity};
    for (const Part& part : m_parts) {
        if (part.done) {
            state.parts.push_back({part.range.number, part.etag, part.range.length});
        }
    }
    m_onState(state, open);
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

void MultipartUpload::abandon()
{
    if (!m_onState) {
        cancel();
        return;
    }
    if (m_finished || m_cancelled) {
        return;
    }
    // Left open for a later run, which finds it in the caller's record.
    m_cancelled = true;
    m_creating = false;
    stopTransfers();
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
    if (m_creating || m_stepTransfer != 0 || m_resolving) {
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
    if (!m_stopping || m_finished || m_creating || m_stepTransfer != 0 || m_resolving
        || partsInFlight() > 0) {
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
    if (uploadId && isUsableUploadId(*uploadId)) {
        m_uploadId = *uploadId;
        reportState(true);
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
    if (m_uploadId.isEmpty()) {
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
        // Every part is stored: they make the file only if it stayed as it was opened.
        if (const Result<void> unchanged = unchangedSinceOpened(*m_file, m_filePath); !unchanged) {
            fail(unchanged.error());
            return;
        }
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
            part.digest = std::make_unique<BackgroundDigest>(descriptor(), m_filePath, part.range.offset,
                part.range.length,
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
    request.bodyDescriptor = descriptor();
    request.bodyFileOffset = part.range.offset;
    request.bodyFileLength = part.range.length;
    request.bodyFileSha256 = part.sha256;
    part.transfer = m_client.sendSigned(
        request, [this, &part](const HttpResponse& response) { onPartAnswered(part, response); },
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
    reportState(true);
    startMoreParts();
}

void MultipartUpload::partFailed(Part& part, const Error& error)
{
    if (m_stopping) {
        endIfStopped(); // not sent again
        return;
    }
    const QList<int>& delays = m_client.config().partRetryDelaysMs;
    if (isLocalFileError(error.code) && !unchangedSinceOpened(*m_file, m_filePath)) {
        fail(fileChangedError(m_filePath)); // a part cut short by a file that shrank
        return;
    }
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
    m_stepTransfer
        = m_client.sendSigned(request, [this](const HttpResponse& response) { onCompleted(response); });
}

void MultipartUpload::onCompleted(const HttpResponse& response)
{
    // A stop that came while the complete was in flight changes nothing: the
    // object is stored (or not) as the answer, or the service asked, says.
    m_stepTransfer = 0;
    Result<void> outcome = S3Client::outcomeOf(response);
    // No answer, or one that does not say what became of the upload: the
    // service may have completed it all the same.
    bool lost = response.transportFailed || response.status >= 500;
    if (outcome) {
        // The service may answer 200 and still have failed: the body then is an <Error>.
        if (const std::optional<ServiceError> error = serviceErrorFromBody(response.body)) {
            outcome = Error {HttpErrorCode::kBadServerResponse,
                localizedFormat("Request failed: %@ (%@)", {error->message, error->code})};
            lost = true;
        }
    }
    if (outcome) {
        HttpResponse stored = response;
        stored.url.setQuery(QString()); // the object's URL, as a single PUT gives it
        succeed(std::move(stored));
        return;
    }
    // An upload the service no longer knows may be the one an earlier complete of it completed.
    if (lost || S3Client::isNoSuchUpload(response)) {
        systemLog(QStringLiteral("AGENT: the complete of the multipart upload %1 of %2 has no answer to go "
                                 "by (%3); the service is asked")
                      .arg(m_uploadId, m_key, outcome.error().description));
        m_resolving = true;
        if (!m_lostComplete) {
            m_lostComplete = outcome.error();
        }
        if (S3Client::isNoSuchUpload(response)) {
            onAsked(response);
        } else {
            askAfterLostComplete();
        }
        return;
    }
    fail(outcome.error());
}

void MultipartUpload::askAfterLostComplete()
{
    if (m_finished) {
        return;
    }
    m_stepTransfer = m_client.sendSigned(
        S3Client::RequestParts("GET", m_key, uploadIdQuery(m_uploadId) + "&max-parts=1", false),
        [this](const HttpResponse& response) { onAsked(response); });
}

void MultipartUpload::onAsked(const HttpResponse& response)
{
    m_stepTransfer = 0;
    if (S3Client::isNoSuchUpload(response)) {
        // Completed, or gone otherwise: the key holds the object, or not.
        m_stepTransfer = m_client.headObject(
            m_key, [this](const Result<std::optional<ObjectHead>>& head) { onHeadAfterComplete(head); });
        return;
    }
    if (S3Client::outcomeOf(response) && listedPartsFromResult(response.body)) {
        // Still in progress: the complete did not take, and is sent again.
        retryResolution(&MultipartUpload::sendComplete);
        return;
    }
    retryResolution(&MultipartUpload::askAfterLostComplete); // no telling yet
}

void MultipartUpload::onHeadAfterComplete(const Result<std::optional<ObjectHead>>& head)
{
    m_stepTransfer = 0;
    if (!head) {
        retryResolution(&MultipartUpload::askAfterLostComplete);
        return;
    }
    QList<QByteArray> etags;
    for (const Part& part : m_parts) {
        etags << part.etag;
    }
    const QByteArray expected = multipartObjectETag(etags);
    // The object this upload makes: the file's size and, where both are of
    // the usual form, the ETag its parts give.
    const auto unquoted = [](const QByteArray& etag) {
        return (etag.startsWith('"') && etag.endsWith('"') && etag.size() >= 2 ? etag.mid(1, etag.size() - 2)
                                                                               : etag)
            .toLower();
    };
    const bool ours = *head && (*head)->size == m_fileSize
        && (expected.isEmpty() || !isMultipartETag((*head)->etag)
            || unquoted((*head)->etag) == unquoted(expected));
    if (!ours) {
        fail(*m_lostComplete);
        return;
    }
    systemLog(QStringLiteral("AGENT: the multipart upload %1 of %2 was completed; its answer was lost")
                  .arg(m_uploadId, m_key));
    HttpResponse stored;
    stored.status = 200;
    stored.url = objectUrl(m_client.config(), m_key);
    succeed(std::move(stored));
}

void MultipartUpload::retryResolution(void (MultipartUpload::*step)())
{
    const QList<int>& delays = m_client.config().partRetryDelaysMs;
    if (m_resolutionRetries >= delays.size()) {
        fail(*m_lostComplete);
        return;
    }
    const int delay = delays[m_resolutionRetries++];
    QTimer::singleShot(delay, &m_context, [this, step] {
        if (!m_finished && !m_cancelled) {
            (this->*step)();
        }
    });
}

void MultipartUpload::succeed(HttpResponse stored)
{
    stored.storedSize = m_fileSize;
    const S3Client::SuccessHandler onSuccess = std::move(m_onSuccess);
    reportState(false); // completed: nothing of it is left open
    m_uploadId.clear();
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
    std::function<void(bool)> onEnded;
    if (m_onState) {
        onEnded = [onState = m_onState,
                      state = MultipartState {m_uploadId, m_partSize, {}, m_file->identity}](bool ended) {
            if (ended) {
                onState(state, false);
            }
        };
    }
    m_client.abortMultipartUpload(m_key, m_uploadId, std::move(onEnded));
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
    m_onState = {};
    m_client.retire(m_id);
}

} // namespace qv::storage
