#pragma once

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "net/HttpClient.h"
#include "upload/storage/RequestSigner.h"
#include "upload/storage/S3Client.h"

#include <QDateTime>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv::storage {

class CredentialProcess;
struct ProcessCredentials;

// Every request of the client goes out through here, signed with the keys in
// force when it is sent. With keys from a credential process, a request waits
// while there are none (before the first run, or once they have expired); a
// run begins in the background once they are within kRenewAheadSeconds of
// their expiration; and a request the service refuses as signed with expired
// or unknown keys is signed again with new ones and sent again, at most
// kMostResends times, its caller seeing only the last answer. Its progress
// then counts only the bytes beyond what the earlier attempts reported.
class SigningSender final : public HttpClient
{
public:
    using Sign = std::function<HttpRequest(const S3Client::RequestParts&)>;

    SigningSender(
        HttpClient& http, RequestSigner& signer, const S3Config& config, const Clock& clock, Sign sign);
    ~SigningSender() override;

    // A request signed already goes as it stands.
    TransferId send(HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress) override;

    TransferId sendSigned(
        const S3Client::RequestParts& parts, CompletionHandler onComplete, ProgressHandler onProgress);

    void cancel(TransferId id) override;

    int credentialRuns() const;

private:
    static constexpr int kRenewAheadSeconds = 5 * 60;
    static constexpr int kMostResends = 2;
    static constexpr int kPauseAfterFailureMs = 15 * 1000;

    struct Transfer
    {
        std::optional<S3Client::RequestParts> parts; // none: request goes as it stands
        HttpRequest request;
        CompletionHandler onComplete;
        ProgressHandler onProgress;
        TransferId inner = 0;
        // The keys it was last signed with; refused: the service refused them.
        quint64 generation = 0;
        bool refused = false;
        int resends = 0;
        qint64 reported = 0;
    };

    bool keysUsable(const QDateTime& now) const;
    void dispatch(TransferId id);
    void onProgress(TransferId id, qint64 sent, qint64 total);
    void onAnswer(TransferId id, const HttpResponse& response);
    // Whether the service says that the keys a request was signed with are
    // no longer good: expired, unknown, or to be renewed. A plain refusal
    // (AccessDenied, or a 403 without a body, a HEAD's) counts too, as the
    // RADOS Gateway refuses an expired session so, unless the keys are newer
    // than credentialDeniedAfterMs: then it is the keys' policy that refuses.
    bool refusesKeys(const HttpResponse& response, const Transfer& transfer) const;
    void renew();
    void onRenewed(const Result<ProcessCredentials>& result);
    void failWaiting(const Error& error);
    void fail(TransferId id, const Error& error);

    HttpClient& m_http;
    RequestSigner& m_signer;
    const S3Config& m_config;
    const Clock& m_clock;
    Sign m_sign;
    std::unique_ptr<CredentialProcess> m_process;
    // The keys in force: their generation (0: none yet), when they came and when they expire.
    quint64 m_generation = 0;
    QDateTime m_obtainedAt;
    std::optional<QDateTime> m_expiration;
    // The last run's failure, while no run has succeeded since.
    std::optional<Error> m_failure;
    QDateTime m_failedAt;
    std::map<TransferId, Transfer> m_transfers;
    std::vector<TransferId> m_waiting;
    TransferId m_lastId = 0;
    QObject m_context;
};

} // namespace qv::storage
