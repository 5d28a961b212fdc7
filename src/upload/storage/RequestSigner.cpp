/*
 * Adds to a request the headers that authenticate it, in the version 2 or version 4 form. Both
 * signers add the session token first, compute the signature over the request as it then stands,
 * and append Authorization last. With incomplete credentials they leave the request untouched.
 * Headers are appended and not replaced, so a request is to be signed once, after its method, URL
 * and other headers are set.
 */
#include "upload/storage/RequestSigner.h"

#include "upload/storage/SignatureV2.h"
#include "upload/storage/SignatureV4.h"

namespace qv::storage {

// Must run before the signature is computed, so that the token header is among the headers given
// to the signing.
void RequestSigner::addSessionToken(HttpRequest& request) const
{
    if (!m_credentials.sessionToken.isEmpty()) {
        request.headers.append(
            qMakePair(QByteArray("x-amz-security-token"), m_credentials.sessionToken.reveal().toUtf8()));
    }
}

SignatureV2Signer::SignatureV2Signer(Credentials credentials, QString bucket)
    : RequestSigner(std::move(credentials))
    , m_bucket(std::move(bucket))
{ }

void SignatureV2Signer::sign(
    HttpRequest& request, const QString& sentPath, const QDateTime& now, const QByteArray&) const
{
    if (!m_credentials.isComplete()) {
        return;
    }
    addSessionToken(request);
    // The query is passed in its encoded form, as it stands in the URL.
    const SignedHeaders headers = signV2({request.method, request.headers, m_bucket, sentPath, httpDate(now),
                                             request.url.query(QUrl::FullyEncoded).toUtf8()},
        m_credentials);
    request.headers.append(qMakePair(QByteArray("Date"), headers.date));
    request.headers.append(qMakePair(QByteArray("Authorization"), headers.authorization));
}

SignatureV4Signer::SignatureV4Signer(Credentials credentials, QString region, bool secure)
    : RequestSigner(std::move(credentials))
    , m_region(std::move(region))
    , m_secure(secure)
{ }

// Over HTTPS the body's hash is not asked for, which spares reading the file once more before it
// is sent.
bool SignatureV4Signer::wantsBodyFileHash() const
{
    return !m_secure && signs();
}

void SignatureV4Signer::sign(
    HttpRequest& request, const QString&, const QDateTime& now, const QByteArray& bodyFileSha256) const
{
    if (!m_credentials.isComplete()) {
        return;
    }
    QByteArray payloadHash;
    // A file body is not read here: its hash comes from the caller, or the payload is declared
    // unsigned. A body in memory is hashed on the spot, also when it is empty.
    if (!request.bodyFile.isEmpty()) {
        payloadHash = bodyFileSha256.isEmpty() ? QByteArray(kUnsignedPayload) : bodyFileSha256;
    } else {
        payloadHash = sha256Hex(request.body);
    }
    // The Host header is set here so that what is signed is what is sent.
    QByteArray host = request.url.host(QUrl::FullyEncoded).toUtf8();
    // QUrl gives -1 when the URL names no port; with port 9000 the host becomes "host:9000".
    if (request.url.port() != -1) {
        host += ':' + QByteArray::number(request.url.port());
    }
    const QByteArray date = amzDate(now);
    request.headers.append(qMakePair(QByteArray("Host"), host));
    request.headers.append(qMakePair(QByteArray("x-amz-content-sha256"), payloadHash));
    request.headers.append(qMakePair(QByteArray("x-amz-date"), date));
    addSessionToken(request);

    HttpHeaders signedHeaders;
    // Names are compared in lower case, so "Content-Type" is signed too. Headers outside this
    // selection are still sent, but the signature does not cover them.
    for (const auto& header : request.headers) {
        const QByteArray name = header.first.toLower();
        if (name == "host" || name.startsWith("x-amz-") || name == "content-md5" || name == "content-type") {
            signedHeaders.append(header);
        }
    }
    const V4Signature signature
        = signV4({request.method, request.url.path(QUrl::FullyEncoded).toUtf8(),
                     request.url.query(QUrl::FullyEncoded).toUtf8(), signedHeaders, payloadHash},
            m_credentials, {m_region}, now);
    request.headers.append(qMakePair(QByteArray("Authorization"), signature.authorization));
}

} // namespace qv::storage
