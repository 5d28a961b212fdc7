#pragma once

#include "upload/storage/AnsweringOperation.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/S3Client.h"

#include <QString>

#include <optional>

namespace qv::storage {

// ListMultipartUploads page by page (GET /?uploads&prefix=P), within bounds:
// at most kMaxUploadListPages pages, each answer at most kMaxServiceXmlBytes,
// markers that go forward.
class UploadListing final : public AnsweringOperation<S3Client::UploadsHandler>
{
public:
    UploadListing(
        S3Client& client, HttpClient::TransferId id, QString prefix, S3Client::UploadsHandler onListed);

    void stop() override;

private:
    void sendPage();
    void onPage(const HttpResponse& response);
    void finish();
    void end(const Error& error);

    QString m_prefix;
    MultipartUploadListing m_listing;
    std::optional<OpenMultipartUpload> m_marker;
    int m_pages = 0;
    bool m_stopping = false;
};

} // namespace qv::storage
