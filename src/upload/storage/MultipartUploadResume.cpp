// The continuation of a multipart upload begun earlier: its parts as the
// service lists them (ListParts, page by page), and those kept of them.
#include "foundation/Localization.h"
#include "foundation/SystemLog.h"
#include "upload/storage/MultipartUpload.h"
#include "upload/storage/UploadIdQuery.h"

#include <algorithm>

namespace qv::storage {

// Asks for one page of the listing; onListed calls back here while there are more. A marker of 0
// stands for the first page, which is asked for without the parameter.
void MultipartUpload::listParts()
{
    QByteArray query = uploadIdQuery(m_uploadId);
    if (m_listMarker > 0) {
        query += "&part-number-marker=" + QByteArray::number(m_listMarker);
    }
    m_stepTransfer = m_client.sendSigned(S3Client::RequestParts("GET", m_key, query, false),
        [this](const HttpResponse& response) { onListed(response); });
}

// Decides by the listing's answer whether to abort, begin afresh, fetch another page or go on to
// sending. A cancel is looked at before the answer itself, so even a failed listing then ends in
// abort and finish.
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
        // Reported while m_uploadId still holds the old id, which is cleared just after. On the
        // way to sendCreate m_creating stays set, so a hash that ends meanwhile is kept but starts
        // no part.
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
        // If the first page gives 1000 as its next marker, the second request carries 1000; an
        // answer that repeats 1000 ends the listing instead of looping.
        m_listMarker = *page->nextMarker;
        listParts();
        return;
    }
    m_creating = false;
    if (m_stopping) {
        endIfStopped();
        return;
    }
    // The listed parts are marked before startMoreParts chooses what to send. If they turn out to
    // be all the parts, startMoreParts goes straight on to the file check and the complete.
    takeListedParts();
    reportState(true);
    startMoreParts();
}

void MultipartUpload::takeListedParts()
{
    // Lets a quoted and a bare form of the same ETag compare equal. The size check comes first, so
    // an empty ETag is never asked for its front or back.
    const auto unquoted = [](QByteArrayView etag) {
        return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' ? etag.sliced(1, etag.size() - 2)
                                                                             : etag;
    };
    // A part counts as stored when the service lists it as it was recorded:
    // the same ETag, the size the plan gives it.
    for (const StoredPart& recorded : m_resumeFrom->parts) {
        // Part numbers count from 1 and index m_parts less one; a recorded number outside the plan
        // would reach past the vector.
        if (recorded.number < 1 || recorded.number > int(m_parts.size())) {
            continue;
        }
        Part& part = m_parts[std::size_t(recorded.number - 1)];
        const auto listed = std::find_if(m_listed.begin(), m_listed.end(),
            [&recorded](const StoredPart& entry) { return entry.number == recorded.number; });
        // The done check also skips a number recorded twice, so its bytes are added to m_reported
        // only once.
        if (part.done || listed == m_listed.end() || listed->size != part.range.length
            || recorded.size != part.range.length || unquoted(listed->etag) != unquoted(recorded.etag)) {
            continue;
        }
        part.etag = listed->etag;
        // Each flag holds off a different step: started keeps the part from taking a slot, sent
        // and done keep it from being hashed ahead, and done lets the complete go out.
        part.started = part.sent = part.done = true;
        part.reported = part.range.length;
        m_reported += part.range.length;
    }
    m_listed.clear();
    // The step is 0 because this run sent nothing yet. With two parts of 8 MB kept from a 20 MB
    // file, the handler gets 0, 16 MB and 20 MB.
    if (m_onProgress && m_reported > 0) {
        m_onProgress(0, m_reported, m_fileSize);
    }
}

} // namespace qv::storage
