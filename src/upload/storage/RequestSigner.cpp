#include "upload/storage/RequestSigner.h"

namespace qv::storage {

SignatureV2Signer::SignatureV2Signer(Credentials credentials, QString bucket)
    : m_credentials(std::move(credentials))
    , m_bucket(std::move(bucket))
{ }

void SignatureV2Signer::sign(HttpRequest& request, const QString& resourcePath, const QDateTime& now) const
{
    if (!m_credentials.isComplete()) {
        return;
    }
    const SignedHeaders headers
        = signV2({request.method, request.headers, m_bucket, resourcePath, httpDate(now)}, m_credentials);
    request.headers.append(qMakePair(QByteArray("Date"), headers.date));
    request.headers.append(qMakePair(QByteArray("Authorization"), headers.authorization));
}

} // namespace qv::storage
