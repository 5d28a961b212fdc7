#pragma once

#include "foundation/Result.h"
#include "net/HttpClient.h"
#include "net/ReadableFile.h"
#include "net/SendPacer.h"

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <curl/curl.h>
#include <functional>
#include <memory>

// One transfer of the HTTP client as libcurl's easy interface sees it: the
// request turned into an easy handle with its body source, and the answer
// collected from curl's callbacks. Threads are CurlHttpClient's business.
namespace qv::curl {

struct EasyCleanup
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup
{
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct HeaderListCleanup
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// What the network thread and the calling thread both see of a transfer's
// progress: the latest byte count, and whether a report of it is on its way.
struct ProgressState
{
    std::atomic<qint64> sent {0};
    std::atomic<bool> reportQueued {false};
};

// One transfer. Made on the calling thread, then owned by the network thread.
struct Transfer
{
    HttpClient::TransferId id = 0;
    EasyHandle easy;
    HeaderList headers;
    QUrl url;
    // Called on the network thread whenever the count of body bytes sent changes.
    std::function<void(Transfer& transfer, qint64 sent)> onSent;

    // The body: a file range (read from a descriptor it may share with
    // other transfers of the file) or bytes in memory.
    std::shared_ptr<const FileDescriptor> file;
    qint64 fileOffset = 0;
    QByteArray memoryBody;
    qint64 bodySize = 0;
    qint64 position = 0;
    bool bodyFileShrank = false;

    // The body's upper rate, if any. A body held back by it pauses the
    // transfer (the read callback says so); the network thread lets it go on
    // when the limit has bytes again, the transfer that waited longest first.
    std::shared_ptr<SendRateLimit> sendLimit;
    bool heldBack = false;
    quint64 heldBackSince = 0; // a count the network thread keeps, for the order

    HttpResponse response;
    bool responseTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 lastSeenSent = -1;
    std::shared_ptr<ProgressState> progress = std::make_shared<ProgressState>();
};

// A transfer for the request, its body file opened now: a file that cannot
// be read, or a range beyond its end, fails here with the file reading code.
Result<std::unique_ptr<Transfer>> prepareTransfer(const HttpRequest& request);

// The answer of a transfer curl has ended with `result`: the status, headers
// and body of the last answer and the URL it came from, or the transport
// failure with its code and words.
HttpResponse finishedResponse(Transfer& transfer, CURLcode result);

// The URL-loading code of a curl failure (HttpErrorCode); 0 for CURLE_OK.
int errorCodeFor(CURLcode code);

} // namespace qv::curl
