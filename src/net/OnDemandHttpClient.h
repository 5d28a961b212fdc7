#pragma once

#include "net/HttpClient.h"

#include <QHash>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace qv {

// An HTTP client that makes the real one with its first request, so that a
// process that sends nothing has no network thread and no HTTP library
// loaded; and, when a release delay is given, lets it go again once nothing
// has been in flight for that long (the next request makes a new one).
// Transfer ids are its own, so an id of an ended transfer never names a
// transfer of a later client. Main thread only.
class OnDemandHttpClient final : public HttpClient
{
public:
    using Maker = std::function<std::unique_ptr<HttpClient>()>;

    explicit OnDemandHttpClient(
        Maker make, std::chrono::milliseconds releaseAfter = std::chrono::milliseconds(-1));
    ~OnDemandHttpClient() override;
    OnDemandHttpClient(const OnDemandHttpClient&) = delete;
    OnDemandHttpClient& operator=(const OnDemandHttpClient&) = delete;

    TransferId send(
        HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress = {}) override;
    void cancel(TransferId id) override;

    // Whether a real client is there now.
    bool isMade() const { return m_client != nullptr; }

private:
    void ended(TransferId id);

    Maker m_make;
    std::chrono::milliseconds m_releaseAfter;
    std::unique_ptr<HttpClient> m_client;
    // Own id -> the real client's id, while the transfer runs.
    QHash<TransferId, TransferId> m_running;
    TransferId m_lastId = 0;
    QTimer m_release;
};

// The Agent's HTTP client on libcurl, from the module that carries it
// (libquorvandel-http.so), loaded now. When the module cannot be loaded every
// request fails (transportFailed, with the loader's words), after send() returned.
// It opens at most maxHostConnections connections to one host.
std::unique_ptr<HttpClient> loadCurlHttpClient(int maxHostConnections = kDefaultHostConnections);

} // namespace qv
