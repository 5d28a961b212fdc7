#include "net/CurlHttpClient.h"

#include "net/CurlHandles.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace qv {
namespace {

using curl::EasyHandle;
using curl::errorCodeFor;
using curl::errorCodeForErrno;
using curl::FileDescriptor;
using curl::HeaderList;
using curl::MultiHandle;

// Answers larger than this are refused: the Agent's services answer a few
// kilobytes at most.
constexpr qint64 kMaxResponseBytes = 64 * 1024 * 1024;
// Bytes curl hands to the socket at a time while a body goes out.
constexpr long kUploadBufferBytes = 512 * 1024;

void appendHeader(HeaderList& list, const QByteArray& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.constData());
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

bool hasHeader(const HttpHeaders& headers, const char* name)
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// What the network thread and the calling thread both see of a transfer's
// progress: the latest byte count, and whether a report of it is on its way.
struct ProgressState
{
    std::atomic<qint64> sent {0};
    std::atomic<bool> reportQueued {false};
};

} // namespace

// The handlers of a transfer, kept on the calling thread only.
struct TransferHandlers
{
    HttpClient::CompletionHandler onComplete;
    HttpClient::ProgressHandler onProgress;
    qint64 lastReportedSent = 0;
};

// One transfer. Made on the calling thread, then owned by the network thread.
struct Transfer
{
    HttpClient::TransferId id = 0;
    CurlHttpClient::Private* owner = nullptr;
    EasyHandle easy;
    HeaderList headers;
    QUrl url;

    // The body: a file range or bytes in memory.
    FileDescriptor file;
    qint64 fileOffset = 0;
    QByteArray memoryBody;
    qint64 bodySize = 0;
    qint64 position = 0;
    bool bodyFileShrank = false;

    HttpResponse response;
    bool responseTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 lastSeenSent = -1;
    std::shared_ptr<ProgressState> progress = std::make_shared<ProgressState>();
};

class CurlHttpClient::Private
{
public:
    Private();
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

private:
    std::unique_ptr<Transfer> prepare(const HttpRequest& request, QString* error, int* errorCode);
    bool configure(Transfer& transfer, const HttpRequest& request);

    QObject* m_context = nullptr;
    QHash<TransferId, TransferHandlers> m_handlers;
    TransferId m_lastId = 0;

    MultiHandle m_multi;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Transfer>> m_incoming;
    std::vector<TransferId> m_cancelled;
    bool m_stopping = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_running;
    std::thread m_thread;
};

namespace {

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const qint64 wanted = std::min<qint64>(qint64(size * count), transfer->bodySize - transfer->position);
    if (wanted <= 0) {
        return 0;
    }
    if (!transfer->file.isOpen()) {
        std::memcpy(buffer, transfer->memoryBody.constData() + transfer->position, size_t(wanted));
        transfer->position += wanted;
        return size_t(wanted);
    }
    ssize_t got;
    do {
        got = ::pread(
            transfer->file.get(), buffer, size_t(wanted), off_t(transfer->fileOffset + transfer->position));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // The file shrank or turned unreadable while it was sent: the
        // request would be short of its announced length.
        transfer->bodyFileShrank = true;
        return CURL_READFUNC_ABORT;
    }
    transfer->position += got;
    return size_t(got);
}

int seekBody(void* user, curl_off_t offset, int origin)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > transfer->bodySize) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->position = offset;
    return CURL_SEEKFUNC_OK;
}

size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->response.body.size() + qint64(bytes) > kMaxResponseBytes) {
        transfer->responseTooLarge = true;
        return 0;
    }
    transfer->response.body.append(data, qsizetype(bytes));
    return bytes;
}

size_t readHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer (after a redirect or an interim answer) starts over.
        transfer->response.headers.clear();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        transfer->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return bytes;
}

int reportTransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (uploaded != transfer->lastSeenSent) {
        transfer->lastSeenSent = uploaded;
        transfer->owner->reportProgress(*transfer, uploaded);
    }
    return 0;
}

} // namespace

CurlHttpClient::Private::Private()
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
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 32L);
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

    QString error;
    int errorCode = 0;
    std::unique_ptr<Transfer> transfer = prepare(request, &error, &errorCode);
    if (!transfer) {
        HttpResponse failed;
        failed.url = request.url;
        failed.transportFailed = true;
        failed.errorText = error;
        failed.errorCode = errorCode;
        post([this, id, failed] { deliverCompletion(id, failed, 0, 0); });
        return id;
    }
    transfer->id = id;
    {
        std::lock_guard lock(m_mutex);
        m_incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi.get());
    return id;
}

std::unique_ptr<Transfer> CurlHttpClient::Private::prepare(
    const HttpRequest& request, QString* error, int* errorCode)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->owner = this;
    transfer->url = request.url;

    if (!request.bodyFile.isEmpty()) {
        const QByteArray path = QFile::encodeName(request.bodyFile);
        FileDescriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        struct stat info
        { };
        int failure = 0;
        if (!file.isOpen() || ::fstat(file.get(), &info) != 0) {
            failure = errno;
        } else if (S_ISDIR(info.st_mode)) {
            failure = EISDIR;
        }
        if (failure != 0) {
            *error = QStringLiteral("The file \"%1\" could not be read: %2")
                         .arg(request.bodyFile, QString::fromLocal8Bit(std::strerror(failure)));
            *errorCode = errorCodeForErrno(failure);
            return nullptr;
        }
        const qint64 fileSize = info.st_size;
        const qint64 offset = request.bodyFileOffset;
        const qint64 length = request.bodyFileLength < 0 ? fileSize - offset : request.bodyFileLength;
        if (offset < 0 || length < 0 || offset + length > fileSize) {
            *error = QStringLiteral("The file \"%1\" is shorter than the part to send").arg(request.bodyFile);
            *errorCode = HttpErrorCode::kFileReadUnknown;
            return nullptr;
        }
        transfer->file = std::move(file);
        transfer->fileOffset = offset;
        transfer->bodySize = length;
    } else {
        transfer->memoryBody = request.body;
        transfer->bodySize = request.body.size();
    }

    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy || !configure(*transfer, request)) {
        *error = QStringLiteral("The request could not be prepared");
        *errorCode = HttpErrorCode::kUnknown;
        return nullptr;
    }
    return transfer;
}

bool CurlHttpClient::Private::configure(Transfer& transfer, const HttpRequest& request)
{
    CURL* easy = transfer.easy.get();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };

    const bool secure = request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    set(CURLOPT_URL, request.url.toEncoded().constData());
    set(CURLOPT_PRIVATE, &transfer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https for plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.isEmpty()) {
        set(CURLOPT_CAINFO, QFile::encodeName(request.caFile).constData());
    }
    if (request.timeoutSeconds > 0) {
        set(CURLOPT_TIMEOUT, long(request.timeoutSeconds));
    }
    if (request.stallSeconds > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, long(request.stallSeconds));
    }
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);

    const QByteArray method = request.method.toUpper();
    const bool hasBody = !request.bodyFile.isEmpty() || !request.body.isEmpty();
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !hasBody) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer.bodySize));
    } else if (hasBody || method == "PUT") {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, curl_off_t(transfer.bodySize));
        if (method != "PUT") {
            set(CURLOPT_CUSTOMREQUEST, method.constData());
        }
    } else {
        set(CURLOPT_CUSTOMREQUEST, method.constData());
    }
    if (method == "POST" || method == "PUT" || hasBody) {
        set(CURLOPT_READFUNCTION, &readBody);
        set(CURLOPT_READDATA, &transfer);
        set(CURLOPT_SEEKFUNCTION, &seekBody);
        set(CURLOPT_SEEKDATA, &transfer);
        set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    }
    set(CURLOPT_WRITEFUNCTION, &writeBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, &readHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &reportTransferProgress);
    set(CURLOPT_XFERINFODATA, &transfer);

    for (const auto& [name, value] : request.headers) {
        // curl sends "Name;" as a header with an empty value; "Name:" would drop it.
        appendHeader(transfer.headers, value.isEmpty() ? name + ';' : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no Content-Type of curl's
    // choosing: a body carries only the type its caller gave it.
    if (!hasHeader(request.headers, "Expect")) {
        appendHeader(transfer.headers, "Expect:");
    }
    if (!hasHeader(request.headers, "Content-Type")) {
        appendHeader(transfer.headers, "Content-Type:");
    }
    if (!hasHeader(request.headers, "User-Agent")) {
        appendHeader(transfer.headers, QByteArray("User-Agent: Quorvandel-Agent/") + QV_BUILD_VERSION);
    }
    set(CURLOPT_HTTPHEADER, transfer.headers.get());
    return ok;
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
        curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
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

    HttpResponse response = std::move(transfer->response);
    char* effectiveUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl) {
        response.url = QUrl::fromEncoded(QByteArray(effectiveUrl));
    } else {
        response.url = transfer->url;
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);

    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = int(status);
    } else {
        response.status = 0;
        response.headers.clear();
        response.body.clear();
        response.transportFailed = true;
        if (transfer->bodyFileShrank) {
            response.errorText = QStringLiteral("The file being sent became shorter or unreadable");
            response.errorCode = HttpErrorCode::kFileReadUnknown;
        } else if (transfer->responseTooLarge) {
            response.errorText = QStringLiteral("The answer is larger than %1 bytes").arg(kMaxResponseBytes);
            response.errorCode = HttpErrorCode::kDataLengthExceedsMaximum;
        } else {
            response.errorText = QString::fromUtf8(
                transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result));
            response.errorCode = errorCodeFor(result);
        }
    }
    post([this, id = transfer->id, response = std::move(response), sent = qint64(sent),
             total = transfer->bodySize] { deliverCompletion(id, response, sent, total); });
}

CurlHttpClient::CurlHttpClient()
    : d(std::make_unique<Private>())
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
