#include "upload/storage/UploadListing.h"

#include "foundation/Localization.h"
#include "upload/storage/SignatureV4.h"

#include <QTimer>

namespace qv::storage {
namespace {

// The bounds of a listing of the multipart uploads in progress: uploads asked
// for per page and pages. A page of 250 uploads with keys of 1,024 bytes is
// about 650 KB, within what an XML answer may be (kMaxServiceXmlBytes).
constexpr int kMaxUploadsPerPage = 250;
constexpr int kMaxUploadListPages = 20;

} // namespace

UploadListing::UploadListing(
    S3Client& client, HttpClient::TransferId id, QString prefix, S3Client::UploadsHandler onListed)
    : AnsweringOperation(client, id, std::move(onListed))
    , m_prefix(std::move(prefix))
{
    QTimer::singleShot(0, &m_context, [this] { sendPage(); });
}

void UploadListing::stop()
{
    if (m_transfer == 0 && !m_ended) {
        QTimer::singleShot(0, &m_context, [this] { end(stoppedError()); });
    }
    m_stopping = true;
}

void UploadListing::sendPage()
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

void UploadListing::onPage(const HttpResponse& response)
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

void UploadListing::finish()
{
    answer(Result<MultipartUploadListing>(m_listing));
}

void UploadListing::end(const Error& error)
{
    answer(Result<MultipartUploadListing>(error));
}

} // namespace qv::storage
