#pragma once

#include "net/HttpClient.h"
#include "upload/storage/Credentials.h"

#include <QDateTime>
#include <QString>

namespace qv::storage {

// Adds the signing headers to a request of the storage client whose method,
// URL (query included), x-amz-* headers and body are set. One signer per
// signature scheme; the client picks it from s3.signature.
class RequestSigner
{
public:
    virtual ~RequestSigner() = default;

    // Whether sign() wants the SHA-256 of a body streamed from a file, which
    // the client then computes (off the main thread) before signing.
    virtual bool wantsBodyFileHash() const { return false; }

    // sentPath: the object's path below the bucket exactly as the URL carries
    // it, percent-escapes kept ("/a/100%25+sure.png"), whatever the addressing.
    // bodyFileSha256: hex SHA-256 of the file region the body is, when
    // wantsBodyFileHash(); empty otherwise.
    virtual void sign(HttpRequest& request, const QString& sentPath, const QDateTime& now,
        const QByteArray& bodyFileSha256 = {}) const = 0;
};

// Signature Version 2, header form. Without both the access key ID and the
// secret it adds nothing: the request goes out unsigned.
class SignatureV2Signer final : public RequestSigner
{
public:
    SignatureV2Signer(Credentials credentials, QString bucket);
    void sign(HttpRequest& request, const QString& sentPath, const QDateTime& now,
        const QByteArray& bodyFileSha256 = {}) const override;

private:
    Credentials m_credentials;
    QString m_bucket;
};

// Signature Version 4, header form: Host, x-amz-date and x-amz-content-sha256
// are added and signed with every x-amz-* header. A body in memory is signed
// by its hash; a body streamed from a file is sent as UNSIGNED-PAYLOAD over
// TLS, and by its hash over plain HTTP (where nothing else protects it).
// Without both halves of the key pair it adds nothing.
class SignatureV4Signer final : public RequestSigner
{
public:
    SignatureV4Signer(Credentials credentials, QString region, bool secure);
    bool wantsBodyFileHash() const override;
    void sign(HttpRequest& request, const QString& sentPath, const QDateTime& now,
        const QByteArray& bodyFileSha256 = {}) const override;

private:
    Credentials m_credentials;
    QString m_region;
    bool m_secure;
};

} // namespace qv::storage
