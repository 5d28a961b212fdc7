#pragma once

#include "net/HttpClient.h"

#include <memory>

namespace qv {

// The HTTP client on libcurl's multi interface. A transfer is prepared on the
// calling thread (its body file is opened there), runs on the client's own
// network thread, and reports back through a context object that lives on the
// thread that made the client: progress, then exactly one completion, in the
// order the network thread produced them, and nothing after cancel().
//
// Progress is coalesced: while one progress report waits for the calling
// thread, newer byte counts replace it instead of queueing behind it, so a
// busy main thread sees the latest count, never a backlog.
//
// The Agent's services make one (see OnDemandHttpClient); tests may make their own.
class CurlHttpClient final : public HttpClient
{
public:
    // At most maxHostConnections connections to one host (and four times as
    // many in all); transfers beyond them wait in curl for one to come free.
    // The answers of all transfers hold at most answerBudgetBytes together,
    // from their first byte until their completion has been delivered: a
    // transfer whose answer would pass it fails at once
    // (kDataLengthExceedsMaximum), as one over its own maxAnswerBytes does.
    explicit CurlHttpClient(int maxHostConnections = kDefaultHostConnections,
        qint64 answerBudgetBytes = kDefaultAnswerBudgetBytes);
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    TransferId send(
        HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress = {}) override;
    void cancel(TransferId id) override;

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace qv
