#include "net/CurlHttpClient.h"

#include "net/CurlTransfer.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <curl/curl.h>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv {

using curl::MultiHandle;
using curl::Transfer;

namespace {
// The longest the network thread waits for work, idle and with transfers running.
constexpr int kIdleWaitMs = std::numeric_limits<int>::max();
constexpr int kBusyWaitMs = 1000;
// The longest a transfer held back by its rate limit waits before the
// network thread looks again (the rate may have changed meanwhile).
constexpr int kHeldBackWaitMs = 100;
// How often the network thread weighs the running transfers against their
// slow-peer bounds, at most.
constexpr qint64 kPaceCheckMs = 250;
} // namespace

// The handlers of a transfer, kept on the calling thread only.
struct TransferHandlers
{
    HttpClient::CompletionHandler onComplete;
    HttpClient::ProgressHandler onProgress;
    qint64 lastReportedSent = 0;
};

class CurlHttpClient::Private
{
public:
    Private(int maxHostConnections, qint64 answerBudgetBytes);
    ~Private();

    // Calling thread.
    TransferId send(HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress);
    void cancel(TransferId id);
    void deliverProgress(TransferId id, qint64 sent, qint64 total);
    void deliverCompletion(TransferId id, const HttpResponse& response, qint64 sent, qint64 total);

    // Any thread: runs the function on the calling thread, after what was posted before.
    void post(std::function<void()> function);

    // Network thread.
    void run();
    void finish(CURL* easy, CURLcode result);
    void reportProgress(Transfer& transfer, qint64 sent);
    // Lets the transfers held back by their rate limits go on, one per limit
    // whose bytes are there again; the most the thread may wait before it
    // looks again.
    int releaseHeldBack();
    // Ends the transfers past their slow-peer bounds.
    void checkPace();

private:
    QObject* m_context = nullptr;
    QHash<TransferId, TransferHandlers> m_handlers;
    TransferId m_lastId = 0;

    MultiHandle m_multi;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Transfer>> m_incoming;
    std::vector<TransferId> m_cancelled;
    bool m_stopping = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_running;
    quint64 m_heldBackCount = 0;
    std::chrono::steady_clock::time_point m_lastPaceCheck = std::chrono::steady_clock::now();
    std::shared_ptr<curl::AnswerBudget> m_answerBudget;
    std::thread m_thread;
};

CurlHttpClient::Private::Private(int maxHostConnections, qint64 answerBudgetBytes)
    : m_answerBudget(std::make_shared<curl::AnswerBudget>(answerBudgetBytes))
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_context = new QObject;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        m_context->moveToThread(app->thread());
    }
    m_multi.reset(curl_multi_init());
    // Bursts (an analytics pass of thousands of records) share a few kept-alive
    // connections per host instead of opening one socket per transfer; curl
    // queues the rest and starts them as connections free up.
    const long perHost = std::max(1, maxHostConnections);
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 4 * perHost);
    m_thread = std::thread([this] { run(); });
}

CurlHttpClient::Private::~Private()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    curl_multi_wakeup(m_multi.get());
    m_thread.join();
    for (auto& [easy, transfer] : m_running) {
        curl_multi_remove_handle(m_multi.get(), easy);
    }
    m_running.clear();
    m_incoming.clear();
    // Reports still queued for the context go with it.
    delete m_context;
}

void CurlHttpClient::Private::post(std::function<void()> function)
{
    QMetaObject::invokeMethod(m_context, std::move(function), Qt::QueuedConnection);
}

HttpClient::TransferId CurlHttpClient::Private::send(
    HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress)
{
    const TransferId id = ++m_lastId;
    m_handlers.insert(id, TransferHandlers {std::move(onComplete), std::move(onProgress), 0});

    Result<std::unique_ptr<Transfer>> prepared = curl::prepareTransfer(request, m_answerBudget);
    if (!prepared) {
        HttpResponse failed;
        failed.url = request.url;
        failed.transportFailed = true;
        failed.errorText = prepared.error().description;
        failed.errorCode = prepared.error().code;
        post([this, id, failed] { deliverCompletion(id, failed, 0, 0); });
        return id;
    }
    std::unique_ptr<Transfer> transfer = std::move(prepared).value();
    transfer->id = id;
    transfer->onSent = [this](Transfer& running, qint64 sent) { reportProgress(running, sent); };
    {
        std::lock_guard lock(m_mutex);
        m_incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi.get());
    return id;
}

void CurlHttpClient::Private::cancel(TransferId id)
{
    if (m_handlers.remove(id) == 0) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.push_back(id);
    }
    curl_multi_wakeup(m_multi.get());
}

void CurlHttpClient::Private::deliverProgress(TransferId id, qint64 sent, qint64 total)
{
    auto it = m_handlers.find(id);
    if (it == m_handlers.end() || !it->onProgress || sent == it->lastReportedSent) {
        return;
    }
    it->lastReportedSent = sent;
    const ProgressHandler handler = it->onProgress; // it may cancel, and so erase itself
    handler(sent, total);
}

void CurlHttpClient::Private::deliverCompletion(
    TransferId id, const HttpResponse& response, qint64 sent, qint64 total)
{
    if (!response.transportFailed) {
        // The last count may still be on its way: report it before the end.
        deliverProgress(id, sent, total);
    }
    auto it = m_handlers.find(id);
    if (it == m_handlers.end()) {
        return;
    }
    const CompletionHandler handler = std::move(it->onComplete);
    m_handlers.erase(it);
    if (handler) {
        handler(response);
    }
}

void CurlHttpClient::Private::reportProgress(Transfer& transfer, qint64 sent)
{
    transfer.progress->sent.store(sent);
    if (transfer.progress->reportQueued.exchange(true)) {
        return; // the queued report will read the newer count
    }
    post([this, id = transfer.id, state = transfer.progress, total = transfer.bodySize] {
        state->reportQueued.store(false);
        deliverProgress(id, state->sent.load(), total);
    });
}

void CurlHttpClient::Private::run()
{
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<TransferId> cancelled;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
            incoming.swap(m_incoming);
            cancelled.swap(m_cancelled);
        }
        for (auto& transfer : incoming) {
            CURL* easy = transfer->easy.get();
            m_running.emplace(easy, std::move(transfer));
            if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
                finish(easy, CURLE_FAILED_INIT);
            }
        }
        for (const TransferId id : cancelled) {
            for (auto it = m_running.begin(); it != m_running.end(); ++it) {
                if (it->second->id == id) {
                    curl_multi_remove_handle(m_multi.get(), it->first);
                    m_running.erase(it);
                    break;
                }
            }
        }

        int stillRunning = 0;
        curl_multi_perform(m_multi.get(), &stillRunning);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                finish(message->easy_handle, message->data.result);
            }
        }
        checkPace();
        // With nothing to do the thread sleeps until send(), cancel() or the
        // end wake it; while transfers run curl shortens the wait to its own
        // timers, and a transfer held back by its rate limit to its turn.
        const int wait = m_running.empty() ? kIdleWaitMs : std::min(kBusyWaitMs, releaseHeldBack());
        curl_multi_poll(m_multi.get(), nullptr, 0, wait, nullptr);
    }
}

int CurlHttpClient::Private::releaseHeldBack()
{
    // Per limit, the transfer held back longest; one held back just now joins the end.
    std::vector<std::pair<SendRateLimit*, Transfer*>> first;
    for (auto& [easy, transfer] : m_running) {
        if (!transfer->heldBack || !transfer->sendLimit) {
            continue;
        }
        if (transfer->heldBackSince == 0) {
            transfer->heldBackSince = ++m_heldBackCount;
        }
        const SendRateLimit* limit = transfer->sendLimit.get();
        auto it = std::find_if(
            first.begin(), first.end(), [limit](const auto& entry) { return entry.first == limit; });
        if (it == first.end()) {
            first.emplace_back(transfer->sendLimit.get(), transfer.get());
        } else if (transfer->heldBackSince < it->second->heldBackSince) {
            it->second = transfer.get();
        }
    }
    int wait = kBusyWaitMs;
    for (const auto& [limit, transfer] : first) {
        const auto left = limit->wait();
        if (left <= std::chrono::nanoseconds::zero()) {
            // Cleared first: the read callback may hold it back again at once.
            transfer->heldBack = false;
            transfer->heldBackSince = 0;
            curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
            wait = 0;
        } else {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait = std::min(wait, int(std::clamp<qint64>(ms, 1, kHeldBackWaitMs)));
        }
    }
    return wait;
}

void CurlHttpClient::Private::checkPace()
{
    const auto now = std::chrono::steady_clock::now();
    const qint64 elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastPaceCheck).count();
    if (elapsed < kPaceCheckMs) {
        return;
    }
    m_lastPaceCheck = now;
    std::vector<CURL*> slow;
    for (auto& [easy, transfer] : m_running) {
        curl_off_t sent = 0;
        curl_off_t received = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        if (!curl::keepsPace(*transfer, elapsed, qint64(sent) + qint64(received))) {
            slow.push_back(easy);
        }
    }
    for (CURL* easy : slow) {
        finish(easy, CURLE_OPERATION_TIMEDOUT);
    }
}

void CurlHttpClient::Private::finish(CURL* easy, CURLcode result)
{
    auto node = m_running.extract(easy);
    if (node.empty()) {
        return;
    }
    std::unique_ptr<Transfer> transfer = std::move(node.mapped());
    curl_multi_remove_handle(m_multi.get(), easy);

    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    HttpResponse response = curl::finishedResponse(*transfer, result);
    // The answer holds its bytes of the budget until it has been delivered.
    std::shared_ptr<curl::AnswerHold> held(std::move(transfer->held));
    post([this, id = transfer->id, response = std::move(response), sent = qint64(sent),
             total = transfer->bodySize, held = std::move(held)]() mutable {
        deliverCompletion(id, response, sent, total);
        response = HttpResponse();
        held.reset();
    });
}

CurlHttpClient::CurlHttpClient(int maxHostConnections, qint64 answerBudgetBytes)
    : d(std::make_unique<Private>(maxHostConnections, answerBudgetBytes))
{ }

CurlHttpClient::~CurlHttpClient() = default;

HttpClient::TransferId CurlHttpClient::send(
    HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress)
{
    return d->send(std::move(request), std::move(onComplete), std::move(onProgress));
}

void CurlHttpClient::cancel(TransferId id)
{
    d->cancel(id);
}

} // namespace qv
