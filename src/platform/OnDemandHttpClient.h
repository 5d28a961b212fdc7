#pragma once

#include "platform/HttpClient.h"

#include <functional>
#include <memory>

namespace qv {

// An HTTP client that makes the real one with its first request, so that a
// process that sends nothing has no network thread and no HTTP library state.
// Cancelling before anything was sent does nothing. Main thread only.
class OnDemandHttpClient final : public HttpClient
{
public:
    using Maker = std::function<std::unique_ptr<HttpClient>()>;

    explicit OnDemandHttpClient(Maker make);
    ~OnDemandHttpClient() override;
    OnDemandHttpClient(const OnDemandHttpClient&) = delete;
    OnDemandHttpClient& operator=(const OnDemandHttpClient&) = delete;

    TransferId send(
        HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress = {}) override;
    void cancel(TransferId id) override;

    // Whether the real client has been made.
    bool isMade() const { return m_client != nullptr; }

private:
    Maker m_make;
    std::unique_ptr<HttpClient> m_client;
};

} // namespace qv
