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
    explicit RequestSigner(Credentials credentials)
        : m_credentials(std::move(credentials))
    { }
    virtual ~RequestSigner() = default;

    // The keys the requests signed from now on carry (short-lived ones renewed).
    void setCredentials(Credentials credentials) { m_credentials = std::move(credentials); }
    // Whether keys come later (from a credential process) when there are none yet.
    void setKeysLater(bool later) { m_keysLater = later; }

    // Whether sign() wants the SHA-256 of a body streamed from a file, which
    // the client then computes (off the main thread) before signing.
    virtual bool wantsBodyFileHash() const { return false; }

    // sentPath: the object's path below the bucket exactly as the URL carries
    // it, percent-escapes kept ("/a/100%25+sure.png"), whatever the addressing.
    // bodyFileSha256: hex SHA-256 of the file region the body is, when
    // wantsBodyFileHash(); empty otherwise.
    virtual void sign(HttpRequest& request, const QString& sentPath, const QDateTime& now,
        const QByteArray& bodyFileSha256 = {}) const = 0;

protected:
    // Whether requests are, or will be, signed.
    bool signs() const { return m_keysLater || m_credentials.isComplete(); }
    // Adds x-amz-security-token for keys with a session token, to be signed with the other x-amz-* headers.
    void addSessionToken(HttpRequest& request) const;

    Credentials m_credentials;

private:
    bool m_keysLater = false;
};

// Signature Version 2, header form; a session token is signed among the
// x-amz-* headers. Without both the access key ID and the
// secret it adds nothing: the request goes out unsigned.
class SignatureV2Signer final : public RequestSigner
{
public:
    SignatureV2Signer(Credentials credentials, QString bucket);
    void sign(HttpRequest& request, const QString& sentPath, const QDateTime& now,
        const QByteArray& bodyFileSha256 = {}) const override;

private:
    QString m_bucket;
};

// Signature Version 4, header form: Host, x-amz-date and x-amz-content-sha256
// are added and signed with every x-amz-* header (a session token's too). A body in memory is signed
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
    QString m_region;
    bool m_secure;
};

} // namespace qv::storage
