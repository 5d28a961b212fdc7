#include "net/OnDemandHttpClient.h"

#include "foundation/Module.h"
#include "foundation/SystemLog.h"

namespace qv {

OnDemandHttpClient::OnDemandHttpClient(Maker make, std::chrono::milliseconds releaseAfter)
    : m_make(std::move(make))
    , m_releaseAfter(releaseAfter)
{
    m_release.setSingleShot(true);
    QObject::connect(&m_release, &QTimer::timeout, [this] {
        if (m_running.isEmpty()) {
            m_client.reset();
        }
    });
}

OnDemandHttpClient::~OnDemandHttpClient() = default;

HttpClient::TransferId OnDemandHttpClient::send(
    HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress)
{
    m_release.stop();
    if (!m_client) {
        m_client = m_make();
    }
    const TransferId id = ++m_lastId;
    // Entered before the real send: a client may complete within send().
    m_running.insert(id, 0);
    const TransferId real = m_client->send(
        std::move(request),
        [this, id, onComplete = std::move(onComplete)](const HttpResponse& response) {
            ended(id);
            if (onComplete) {
                onComplete(response);
            }
        },
        std::move(onProgress));
    if (m_running.contains(id)) {
        m_running.insert(id, real);
    }
    return id;
}

void OnDemandHttpClient::cancel(TransferId id)
{
    const auto found = m_running.constFind(id);
    if (found == m_running.cend()) {
        return;
    }
    const TransferId real = *found;
    ended(id);
    m_client->cancel(real);
}

void OnDemandHttpClient::ended(TransferId id)
{
    m_running.remove(id);
    if (m_running.isEmpty() && m_releaseAfter.count() >= 0) {
        // From the event loop, never from inside a call of the client it releases.
        m_release.start(m_releaseAfter);
    }
}

namespace {

using MakeClient = HttpClient* (*)(int maxHostConnections);

// The module's client; the module stays loaded while the client lives.
class ModuleHttpClient final : public HttpClient
{
public:
    ModuleHttpClient(std::unique_ptr<Module> module, HttpClient* client)
        : m_module(std::move(module))
        , m_client(client)
    { }
    ~ModuleHttpClient() override { m_client.reset(); }
    TransferId send(HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress) override
    {
        return m_client->send(std::move(request), std::move(onComplete), std::move(onProgress));
    }
    void cancel(TransferId id) override { m_client->cancel(id); }

private:
    std::unique_ptr<Module> m_module;
    std::unique_ptr<HttpClient> m_client;
};

// Every request fails, after send() returned.
class FailingHttpClient final : public HttpClient
{
public:
    explicit FailingHttpClient(QString reason)
        : m_reason(std::move(reason))
    { }
    TransferId send(HttpRequest request, CompletionHandler onComplete, ProgressHandler) override
    {
        const TransferId id = ++m_lastId;
        HttpResponse response;
        response.url = request.url;
        response.transportFailed = true;
        response.errorText = m_reason;
        response.errorCode = HttpErrorCode::kUnknown;
        m_pending.insert(id, std::move(onComplete));
        QTimer::singleShot(0, &m_context, [this, id, response] {
            if (CompletionHandler handler = m_pending.take(id)) {
                handler(response);
            }
        });
        return id;
    }
    void cancel(TransferId id) override { m_pending.remove(id); }

private:
    QString m_reason;
    TransferId m_lastId = 0;
    QHash<TransferId, CompletionHandler> m_pending;
    QObject m_context;
};

} // namespace

std::unique_ptr<HttpClient> loadCurlHttpClient(int maxHostConnections)
{
    auto module = std::make_unique<Module>("quorvandel-http");
    QString error;
    if (module->load(&error)) {
        if (const auto make = reinterpret_cast<MakeClient>(module->symbol("qv_make_http_client"))) {
            HttpClient* client = make(maxHostConnections);
            return std::make_unique<ModuleHttpClient>(std::move(module), client);
        }
        error = QStringLiteral("the HTTP module has no client");
    }
    systemLog(QStringLiteral("AGENT: no HTTP client: ") + error);
    return std::make_unique<FailingHttpClient>(QStringLiteral("No HTTP client: ") + error);
}

} // namespace qv
