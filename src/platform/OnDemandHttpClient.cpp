#include "platform/OnDemandHttpClient.h"

namespace qv {

OnDemandHttpClient::OnDemandHttpClient(Maker make)
    : m_make(std::move(make))
{ }

OnDemandHttpClient::~OnDemandHttpClient() = default;

HttpClient::TransferId OnDemandHttpClient::send(
    HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress)
{
    if (!m_client) {
        m_client = m_make();
    }
    return m_client->send(std::move(request), std::move(onComplete), std::move(onProgress));
}

void OnDemandHttpClient::cancel(TransferId id)
{
    if (m_client) {
        m_client->cancel(id);
    }
}

} // namespace qv
