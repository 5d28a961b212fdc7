// The parts of a multipart upload: hashed ahead, sent a few at a time, each
// sent again after the configured delays when it fails.
#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/MultipartUpload.h"
#include "upload/storage/UploadIdQuery.h"

#include <QTimer>

#include <algorithm>

namespace qv::storage {
namespace {

bool isLocalFileError(int code)
{
    return code == HttpErrorCode::kFileNoSuchFile || code == HttpErrorCode::kFileNoPermission
        || code == HttpErrorCode::kFileReadUnknown || code == HttpErrorCode::kFileChanged;
}

// Parts hashed ahead of those being sent, per slot of partConcurrency.
constexpr int kHashedAheadPerSlot = 2;

} // namespace

int MultipartUpload::partsInFlight() const
{
    return int(
        std::count_if(m_parts.begin(), m_parts.end(), [](const Part& part) { return part.transfer != 0; }));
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
    if (!m_client.wantsBodyFileHash() || m_stopping || m_finished || m_cancelled) {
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
    // A cancelled upload still waiting for its create's answer ends with that answer.
    if (m_finished || m_stopping || m_cancelled) {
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

} // namespace qv::storage
