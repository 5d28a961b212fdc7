// The HTTP client as a module (libquorvandel-http.so) that the Agent loads
// with its first request, so that libcurl and the TLS libraries behind it stay
// out of an Agent that sends nothing (see OnDemandHttpClient).
#include "net/CurlHttpClient.h"

#include <curl/curl.h>

extern "C" __attribute__((visibility("default"))) qv::HttpClient* qv_make_http_client(int maxHostConnections)
{
    return new qv::CurlHttpClient(maxHostConnections);
}

namespace {

// libcurl's global state goes with the module.
struct GlobalCleanup
{
    GlobalCleanup() = default;
    GlobalCleanup(const GlobalCleanup&) = delete;
    GlobalCleanup& operator=(const GlobalCleanup&) = delete;
    ~GlobalCleanup() { curl_global_cleanup(); }
} cleanup;

} // namespace
