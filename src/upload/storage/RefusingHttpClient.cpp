/*
 * Stands in for the real HTTP client when an access key ID is configured without a secret, and
 * fails each request with the reason. An id stays in a pending set from send() until its queued
 * answer runs or cancel() removes it.
 */
#include "upload/storage/RefusingHttpClient.h"

#include <QObject>
#include <QSet>

namespace qv::storage {
namespace {

// Answers every request, after send() returned, as a failure that sent
// nothing: the client of a key ID without its secret.
class RefusingHttpClient final : public HttpClient
{
public:
    explicit RefusingHttpClient(QString reason)
        : m_reason(std::move(reason))
    { }

    TransferId send(HttpRequest, CompletionHandler onComplete, ProgressHandler) override
    {
        const TransferId id = ++m_lastId;
        m_pending.insert(id);
        // Queued, so the caller has the id before its handler runs. With m_context as the
        // receiver, Qt drops the call if the client is destroyed first, and the captured this is
        // not used afterwards.
        QMetaObject::invokeMethod(
            &m_context,
            [this, id, onComplete = std::move(onComplete)] {
                // A cancelled id is no longer in the set, so its handler is not called.
                if (!m_pending.remove(id)) {
                    return;
                }
                HttpResponse response;
                response.transportFailed = true;
                response.errorCode = HttpErrorCode::kUserAuthenticationRequired;
                response.errorText = m_reason;
                onComplete(response);
            },
            Qt::QueuedConnection);
        return id;
    }

    void cancel(TransferId id) override { m_pending.remove(id); }

private:
    QString m_reason;
    TransferId m_lastId = 0;
    QSet<TransferId> m_pending;
    QObject m_context;
};

} // namespace

std::unique_ptr<HttpClient> refusalFor(const S3Config& config)
{
    // Null means no refusal: a credential process is configured, there is no key ID at all, or the
    // secret is present.
    if (!config.credentialProcess.isEmpty() || config.credentials.accessKeyId.isEmpty()
        || !config.credentials.secret.isEmpty()) {
        return nullptr;
    }
    const QString why = config.secretProblem.isEmpty() ? QStringLiteral("s3.secret_access_key is not set")
                                                       : config.secretProblem;
    return std::make_unique<RefusingHttpClient>(
        QStringLiteral("not sent: s3.access_key_id is set but %1; requests are never sent unsigned")
            .arg(why));
}

} // namespace qv::storage
