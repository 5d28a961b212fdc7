#include "upload/storage/SigningSender.h"

#include "foundation/SystemLog.h"
#include "upload/storage/CredentialProcess.h"

#include <QTimer>

namespace qv::storage {

SigningSender::SigningSender(
    HttpClient& http, RequestSigner& signer, const S3Config& config, const Clock& clock, Sign sign)
    : m_http(http)
    , m_signer(signer)
    , m_config(config)
    , m_clock(clock)
    , m_sign(std::move(sign))
{
    if (!config.credentialProcess.isEmpty()) {
        m_process = std::make_unique<CredentialProcess>(
            config.credentialProcess, [&clock] { return clock.now(); }, config.credentialTimeLimitMs);
    }
}

SigningSender::~SigningSender()
{
    for (const auto& [id, transfer] : m_transfers) {
        if (transfer.inner != 0) {
            m_http.cancel(transfer.inner);
        }
    }
}

HttpClient::TransferId SigningSender::send(
    HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress)
{
    const TransferId id = ++m_lastId;
    Transfer& transfer = m_transfers[id];
    transfer.request = std::move(request);
    transfer.onComplete = std::move(onComplete);
    transfer.onProgress = std::move(onProgress);
    dispatch(id);
    return id;
}

HttpClient::TransferId SigningSender::sendSigned(
    const S3Client::RequestParts& parts, CompletionHandler onComplete, ProgressHandler onProgress)
{
    const TransferId id = ++m_lastId;
    Transfer& transfer = m_transfers[id];
    transfer.parts = parts;
    transfer.onComplete = std::move(onComplete);
    transfer.onProgress = std::move(onProgress);
    if (!m_process) {
        dispatch(id);
        return id;
    }
    const QDateTime now = m_clock.now();
    if (keysUsable(now)) {
        const bool pausing = m_failure && m_failedAt.msecsTo(now) < kPauseAfterFailureMs;
        if (m_expiration && now.secsTo(*m_expiration) <= kRenewAheadSeconds && !pausing) {
            renew(); // while the keys in force still serve
        }
        dispatch(id);
        return id;
    }
    m_waiting.push_back(id);
    if (m_failure && m_failedAt.msecsTo(now) < kPauseAfterFailureMs && !m_process->isRunning()) {
        // A run that failed just now is not repeated for every request.
        QTimer::singleShot(0, &m_context, [this] {
            if (m_failure) { // keys that came meanwhile served the waiting requests
                failWaiting(*m_failure);
            }
        });
    } else {
        renew();
    }
    return id;
}

void SigningSender::cancel(TransferId id)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end()) {
        return;
    }
    const TransferId inner = it->second.inner;
    m_transfers.erase(it);
    if (inner != 0) {
        m_http.cancel(inner);
    }
}

int SigningSender::credentialRuns() const
{
    return m_process ? m_process->runs() : 0;
}

bool SigningSender::keysUsable(const QDateTime& now) const
{
    return m_generation > 0 && (!m_expiration || now < *m_expiration);
}

void SigningSender::dispatch(TransferId id)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end()) {
        return;
    }
    Transfer& transfer = it->second;
    transfer.generation = m_generation;
    transfer.refused = false;
    HttpRequest request = transfer.parts ? m_sign(*transfer.parts) : transfer.request;
    transfer.inner = m_http.send(
        std::move(request), [this, id](const HttpResponse& response) { onAnswer(id, response); },
        [this, id](qint64 sent, qint64 total) { onProgress(id, sent, total); });
}

void SigningSender::onProgress(TransferId id, qint64 sent, qint64 total)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end() || sent <= it->second.reported) {
        return;
    }
    it->second.reported = sent;
    if (it->second.onProgress) {
        ProgressHandler progress = it->second.onProgress; // it may cancel the transfer
        progress(sent, total);
    }
}

void SigningSender::onAnswer(TransferId id, const HttpResponse& response)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end()) {
        return;
    }
    Transfer& transfer = it->second;
    transfer.inner = 0;
    if (m_process && transfer.parts && transfer.resends < kMostResends && refusesKeys(response, transfer)) {
        ++transfer.resends;
        systemLog(QStringLiteral("AGENT: the storage service refused the keys of s3.credential_process "
                                 "(%1); %2 %3 is sent again with new ones")
                      .arg(S3Client::outcomeOf(response).error().serviceCode,
                          QString::fromLatin1(transfer.parts->method), transfer.parts->key));
        if (transfer.generation != m_generation && keysUsable(m_clock.now())) {
            dispatch(id); // new keys came while it was in flight
            return;
        }
        transfer.refused = true;
        m_waiting.push_back(id);
        renew();
        return;
    }
    CompletionHandler complete = std::move(transfer.onComplete);
    m_transfers.erase(it);
    if (complete) {
        complete(response);
    }
}

bool SigningSender::refusesKeys(const HttpResponse& response, const Transfer& transfer) const
{
    if (response.transportFailed || (response.status != 400 && response.status != 403)) {
        return false;
    }
    const QString code = S3Client::outcomeOf(response).error().serviceCode;
    if (code == QLatin1String("ExpiredToken") || code == QLatin1String("InvalidAccessKeyId")
        || code == QLatin1String("TokenRefreshRequired")) {
        return true;
    }
    if (response.status != 403 || (code != QLatin1String("AccessDenied") && !code.isEmpty())) {
        return false;
    }
    return transfer.generation != m_generation
        || m_obtainedAt.msecsTo(m_clock.now()) >= m_config.credentialDeniedAfterMs;
}

void SigningSender::renew()
{
    if (m_process->isRunning()) {
        return;
    }
    m_process->run([this](const Result<ProcessCredentials>& result) { onRenewed(result); });
}

void SigningSender::onRenewed(const Result<ProcessCredentials>& result)
{
    if (!result) {
        systemLog(QStringLiteral("AGENT: %1").arg(result.error().description));
        m_failure = result.error();
        m_failedAt = m_clock.now();
        if (!keysUsable(m_failedAt)) {
            failWaiting(*m_failure);
            return;
        }
        // The keys in force still serve what they were not refused for.
        std::vector<TransferId> waiting = std::move(m_waiting);
        m_waiting.clear();
        for (const TransferId id : waiting) {
            const auto it = m_transfers.find(id);
            if (it != m_transfers.end() && it->second.refused) {
                fail(id, *m_failure);
            } else {
                dispatch(id);
            }
        }
        return;
    }
    m_failure.reset();
    m_signer.setCredentials(result->credentials);
    m_expiration = result->expiration;
    m_obtainedAt = m_clock.now();
    ++m_generation;
    systemLog(
        QStringLiteral("AGENT: s3.credential_process gave keys %1")
            .arg(m_expiration ? QStringLiteral("until %1").arg(m_expiration->toUTC().toString(Qt::ISODate))
                              : QStringLiteral("that do not expire")));
    std::vector<TransferId> waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const TransferId id : waiting) {
        dispatch(id);
    }
}

void SigningSender::failWaiting(const Error& error)
{
    std::vector<TransferId> waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const TransferId id : waiting) {
        fail(id, error);
    }
}

void SigningSender::fail(TransferId id, const Error& error)
{
    const auto it = m_transfers.find(id);
    if (it == m_transfers.end()) {
        return;
    }
    CompletionHandler complete = std::move(it->second.onComplete);
    m_transfers.erase(it);
    HttpResponse response;
    response.transportFailed = true;
    response.errorCode = HttpErrorCode::kUserAuthenticationRequired;
    response.errorText = QStringLiteral("not sent: %1").arg(error.description);
    if (complete) {
        complete(response);
    }
}

} // namespace qv::storage
