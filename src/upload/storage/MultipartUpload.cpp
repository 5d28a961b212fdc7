#include "upload/storage/MultipartUpload.h"

#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/S3Errors.h"

#include <QTimer>

namespace qv::storage {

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

void MultipartUpload::endIfStopped()
{
    if (!m_stopping || m_finished || m_creating || m_stepTransfer != 0 || m_resolving
        || partsInFlight() > 0) {
        return;
    }
    fail(stoppedError());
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
    if (m_finished || m_cancelled) {
        return;
    }
    const S3Client::FailureHandler onFailure = std::move(m_onFailure);
    // It ends as a cancel ends it: with the create (or the listing) out, the
    // upload the service may have made is aborted once the answer gives its
    // id, and nothing is sent before; the caller learns of the failure now.
    cancel();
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
