#pragma once

#include "platform/HttpClient.h"
#include "upload/storage/SignatureV2.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace qv::storage {

// Adds the signing headers to a request of the storage client whose method,
// URL and x-amz-* headers are set, before its body is attached. One signer
// per signature scheme ("v2" now; a "v4" signer slots in here).
class RequestSigner
{
public:
    virtual ~RequestSigner() = default;
    // resourcePath: the object's path below the bucket, decoded ("/a/b+c.png").
    virtual void sign(HttpRequest& request, const QString& resourcePath, const QDateTime& now) const = 0;
};

// Signature Version 2, header form. Without both the access key ID and the
// secret it adds nothing: the request goes out unsigned.
class SignatureV2Signer final : public RequestSigner
{
public:
    SignatureV2Signer(Credentials credentials, QString bucket);
    void sign(HttpRequest& request, const QString& resourcePath, const QDateTime& now) const override;

private:
    Credentials m_credentials;
    QString m_bucket;
};

} // namespace qv::storage
