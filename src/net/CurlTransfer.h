#pragma once

#include "foundation/Result.h"
#include "net/HttpClient.h"
#include "net/ReadableFile.h"
#include "net/SendPacer.h"

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <curl/curl.h>
#include <deque>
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

// The bytes the answers of one client's transfers hold together, from their
// first byte until their completion has been delivered or dropped: a
// transfer whose answer would take more than is left fails.
class AnswerBudget
{
public:
    explicit AnswerBudget(qint64 limitBytes)
        : m_limit(limitBytes)
    { }
    qint64 limit() const { return m_limit; }
    // Takes the bytes when they fit what is left; false (nothing taken) otherwise.
    bool take(qint64 bytes);
    void give(qint64 bytes) { m_used.fetch_sub(bytes); }
    qint64 used() const { return m_used.load(); }

private:
    const qint64 m_limit;
    std::atomic<qint64> m_used {0};
};

// Bytes of an answer's body taken from its budget, given back when this goes.
struct AnswerHold
{
    AnswerHold(std::shared_ptr<AnswerBudget> budget_, qint64 bytes_)
        : budget(std::move(budget_))
        , bytes(bytes_)
    { }
    ~AnswerHold()
    {
        if (budget && bytes > 0) {
            budget->give(bytes);
        }
    }
    AnswerHold(const AnswerHold&) = delete;
    AnswerHold& operator=(const AnswerHold&) = delete;

    std::shared_ptr<AnswerBudget> budget;
    qint64 bytes = 0;
};

// Why a transfer was ended before curl ended it.
enum class Cutoff {
    None,
    AnswerTooLarge, // over the request's maxAnswerBytes
    HeadTooLarge, // an answer's head over its bound
    OverBudget, // over what the client's answers may hold together
    TooSlow, // below the low-speed floor
    PastDeadline,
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
    qint64 maxAnswerBytes = kDefaultMaxAnswerBytes;
    std::shared_ptr<AnswerBudget> budget; // none: only maxAnswerBytes bounds the answer
    std::unique_ptr<AnswerHold> held; // what the body holds of the budget
    Cutoff cutoff = Cutoff::None;
    qint64 headBytes = 0; // of the answer's head so far

    // The slow-peer bounds (HttpRequest::lowSpeedSeconds), in milliseconds of
    // the time the transfer was not held back by its rate limit.
    qint64 lowSpeedMs = 0;
    qint64 lowSpeedBytesPerSecond = kDefaultLowSpeedBytesPerSecond;
    qint64 deadlineMs = 0;
    bool started = false; // curl has begun it (it may wait for a connection first)
    qint64 activeMs = 0;
    // (activeMs, bytes moved) a sixteenth of the low-speed window apart, the
    // oldest at most a window and a step back: what moved over the last window.
    std::deque<std::pair<qint64, qint64>> paceSamples {{0, 0}};

    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 lastSeenSent = -1;
    std::shared_ptr<ProgressState> progress = std::make_shared<ProgressState>();
};

// A transfer for the request, its body file opened now: a file that cannot
// be read, or a range beyond its end, fails here with the file reading code.
// Its answer's body takes its bytes from the budget, when one is given.
Result<std::unique_ptr<Transfer>> prepareTransfer(
    const HttpRequest& request, std::shared_ptr<AnswerBudget> budget = {});

// Counts elapsedMs of the transfer's time (none while its rate limit holds it
// back) and `moved`, its bytes sent and received so far, against its
// slow-peer bounds; false, with the cutoff set, when it is past one.
bool keepsPace(Transfer& transfer, qint64 elapsedMs, qint64 moved);

// The answer of a transfer curl has ended with `result`: the status, headers
// and body of the last answer and the URL it came from, or the transport
// failure with its code and words.
HttpResponse finishedResponse(Transfer& transfer, CURLcode result);

// The URL-loading code of a curl failure (HttpErrorCode); 0 for CURLE_OK.
int errorCodeFor(CURLcode code);

} // namespace qv::curl
