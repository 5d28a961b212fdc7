// The complete of a multipart upload, and what the service is asked when
// its answer is lost: whether the upload is still open, or the key holds it.
#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/MultipartUpload.h"
#include "upload/storage/ObjectUrl.h"
#include "upload/storage/UploadIdQuery.h"

#include <QRegularExpression>
#include <QTimer>

namespace qv::storage {
namespace {

// Whether an ETag has the form a completion from parts gives it: "HEX-N".
bool isMultipartETag(const QByteArray& etag)
{
    static const QRegularExpression form(QStringLiteral("^\"?[0-9a-fA-F]{32}-[0-9]{1,5}\"?$"));
    return form.match(QString::fromLatin1(etag)).hasMatch();
}

} // namespace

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

} // namespace qv::storage
