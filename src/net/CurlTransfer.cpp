#include "net/CurlTransfer.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qv::curl {
namespace {

// The head of one answer (status line and headers) is refused beyond this.
constexpr qint64 kMaxHeadBytes = 64 * 1024;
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

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    qint64 wanted = std::min<qint64>(qint64(size * count), transfer->bodySize - transfer->position);
    if (wanted <= 0) {
        return 0;
    }
    if (transfer->sendLimit) {
        wanted = transfer->sendLimit->take(wanted);
        if (wanted == 0) {
            transfer->heldBack = true;
            return CURL_READFUNC_PAUSE;
        }
    }
    if (!transfer->file) {
        std::memcpy(buffer, transfer->memoryBody.constData() + transfer->position, size_t(wanted));
        transfer->position += wanted;
        return size_t(wanted);
    }
    ssize_t got;
    do {
        got = ::pread(
            transfer->file->get(), buffer, size_t(wanted), off_t(transfer->fileOffset + transfer->position));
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
    if (transfer->response.body.size() + qint64(bytes) > transfer->maxAnswerBytes) {
        transfer->cutoff = Cutoff::AnswerTooLarge;
        return 0; // curl ends the transfer at once
    }
    if (transfer->budget) {
        if (!transfer->budget->take(qint64(bytes))) {
            transfer->cutoff = Cutoff::OverBudget;
            return 0;
        }
        if (!transfer->held) {
            transfer->held = std::make_unique<AnswerHold>(transfer->budget, 0);
        }
        transfer->held->bytes += qint64(bytes);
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
        transfer->headBytes = 0;
    }
    transfer->headBytes += qint64(bytes);
    if (transfer->headBytes > kMaxHeadBytes) {
        transfer->cutoff = Cutoff::HeadTooLarge;
        return 0;
    }
    if (const qsizetype colon = line.indexOf(':'); colon > 0 && !line.startsWith("HTTP/")) {
        transfer->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return bytes;
}

int reportTransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->started = true;
    if (uploaded != transfer->lastSeenSent) {
        transfer->lastSeenSent = uploaded;
        if (transfer->onSent) {
            transfer->onSent(*transfer, uploaded);
        }
    }
    return 0;
}

bool configure(Transfer& transfer, const HttpRequest& request)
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
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);

    const QByteArray method = request.method.toUpper();
    const bool hasBody = !request.bodyFile.isEmpty() || request.bodyDescriptor || !request.body.isEmpty();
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

// The body of the request: the file's range, from the descriptor it came
// with or opened now, or the bytes in memory.
Result<void> takeBody(Transfer& transfer, const HttpRequest& request)
{
    if (request.bodyFile.isEmpty() && !request.bodyDescriptor) {
        transfer.memoryBody = request.body;
        transfer.bodySize = request.body.size();
        return {};
    }
    std::shared_ptr<const FileDescriptor> descriptor = request.bodyDescriptor;
    qint64 size = 0;
    if (descriptor) {
        const std::optional<FileIdentity> identity = identityOfDescriptor(descriptor->get());
        if (!identity) {
            return Error {HttpErrorCode::kFileReadUnknown,
                QStringLiteral("The file \"%1\" could not be read").arg(request.bodyFile)};
        }
        size = identity->size;
    } else {
        Result<ReadableFile> file = openForReading(request.bodyFile);
        if (!file) {
            return file.error();
        }
        size = file->size;
        descriptor = std::make_shared<const FileDescriptor>(std::move(file->descriptor));
    }
    const qint64 offset = request.bodyFileOffset;
    const qint64 length = request.bodyFileLength < 0 ? size - offset : request.bodyFileLength;
    if (offset < 0 || length < 0 || offset + length > size) {
        return Error {HttpErrorCode::kFileReadUnknown,
            QStringLiteral("The file \"%1\" is shorter than the part to send").arg(request.bodyFile)};
    }
    transfer.file = std::move(descriptor);
    transfer.fileOffset = offset;
    transfer.bodySize = length;
    return {};
}

} // namespace

bool AnswerBudget::take(qint64 bytes)
{
    qint64 used = m_used.load();
    do {
        if (used + bytes > m_limit) {
            return false;
        }
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

bool keepsPace(Transfer& transfer, qint64 elapsedMs, qint64 moved)
{
    if (transfer.heldBack || !transfer.started) {
        // Waiting for the Agent's own rate limit, or in curl's queue for a
        // connection to come free: none of the peer's time.
        return true;
    }
    transfer.activeMs += elapsedMs;
    if (transfer.deadlineMs > 0 && transfer.activeMs > transfer.deadlineMs) {
        transfer.cutoff = Cutoff::PastDeadline;
        return false;
    }
    if (transfer.lowSpeedMs > 0) {
        auto& samples = transfer.paceSamples;
        if (transfer.activeMs - samples.back().first >= std::max<qint64>(1, transfer.lowSpeedMs / 16)) {
            samples.emplace_back(transfer.activeMs, moved);
        }
        const qint64 windowStart = transfer.activeMs - transfer.lowSpeedMs;
        while (samples.size() > 1 && samples[1].first <= windowStart) {
            samples.pop_front();
        }
        const qint64 floor = transfer.lowSpeedBytesPerSecond * transfer.lowSpeedMs / 1000;
        if (samples.front().first <= windowStart && moved - samples.front().second < floor) {
            transfer.cutoff = Cutoff::TooSlow;
            return false;
        }
    }
    return true;
}

int errorCodeFor(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpErrorCode::kUnsupportedUrl;
    case CURLE_URL_MALFORMAT:
        return HttpErrorCode::kBadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpErrorCode::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return HttpErrorCode::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorCode::kTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return HttpErrorCode::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpErrorCode::kTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
        return HttpErrorCode::kServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
        return HttpErrorCode::kSecureConnectionFailed;
    case CURLE_SSL_CERTPROBLEM:
        return HttpErrorCode::kClientCertificateRejected;
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpErrorCode::kCannotParseResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpErrorCode::kCannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
        return HttpErrorCode::kDataLengthExceedsMaximum;
    default:
        return HttpErrorCode::kUnknown;
    }
}

Result<std::unique_ptr<Transfer>> prepareTransfer(
    const HttpRequest& request, std::shared_ptr<AnswerBudget> budget)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->url = request.url;
    transfer->sendLimit = request.sendLimit;
    transfer->maxAnswerBytes = std::max<qint64>(0, request.maxAnswerBytes);
    transfer->budget = std::move(budget);
    if (Result<void> body = takeBody(*transfer, request); !body) {
        return body.error();
    }
    const qint64 floor = std::max<qint64>(1, request.lowSpeedBytesPerSecond);
    transfer->lowSpeedBytesPerSecond = floor;
    transfer->lowSpeedMs = qint64(std::max(0, request.lowSpeedSeconds)) * 1000;
    if (request.deadlineSeconds > 0) {
        transfer->deadlineMs = (qint64(request.deadlineSeconds) + transfer->bodySize / floor) * 1000;
    }
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy || !configure(*transfer, request)) {
        return Error {HttpErrorCode::kUnknown, QStringLiteral("The request could not be prepared")};
    }
    return transfer;
}

HttpResponse finishedResponse(Transfer& transfer, CURLcode result)
{
    CURL* easy = transfer.easy.get();
    HttpResponse response = std::move(transfer.response);
    char* effectiveUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl) {
        response.url = QUrl::fromEncoded(QByteArray(effectiveUrl));
    } else {
        response.url = transfer.url;
    }
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = int(status);
        return response;
    }
    response.status = 0;
    response.headers.clear();
    response.body = QByteArray();
    transfer.held.reset();
    response.transportFailed = true;
    if (transfer.bodyFileShrank) {
        response.errorText = QStringLiteral("The file being sent became shorter or unreadable");
        response.errorCode = HttpErrorCode::kFileReadUnknown;
    } else if (transfer.cutoff == Cutoff::AnswerTooLarge) {
        response.errorText = QStringLiteral("The answer is larger than the %1 bytes this request takes")
                                 .arg(transfer.maxAnswerBytes);
        response.errorCode = HttpErrorCode::kDataLengthExceedsMaximum;
    } else if (transfer.cutoff == Cutoff::HeadTooLarge) {
        response.errorText = QStringLiteral("The answer's head is larger than %1 bytes").arg(kMaxHeadBytes);
        response.errorCode = HttpErrorCode::kDataLengthExceedsMaximum;
    } else if (transfer.cutoff == Cutoff::OverBudget) {
        response.errorText
            = QStringLiteral("The answers in flight would hold more than the %1 bytes they may hold together")
                  .arg(transfer.budget ? transfer.budget->limit() : 0);
        response.errorCode = HttpErrorCode::kDataLengthExceedsMaximum;
    } else if (transfer.cutoff == Cutoff::TooSlow) {
        response.errorText = QStringLiteral("Less than %1 bytes per second were transferred over %2 seconds")
                                 .arg(transfer.lowSpeedBytesPerSecond)
                                 .arg(transfer.lowSpeedMs / 1000);
        response.errorCode = HttpErrorCode::kTimedOut;
    } else if (transfer.cutoff == Cutoff::PastDeadline) {
        response.errorText
            = QStringLiteral("The transfer took longer than its %1 seconds").arg(transfer.deadlineMs / 1000);
        response.errorCode = HttpErrorCode::kTimedOut;
    } else {
        response.errorText
            = QString::fromUtf8(transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(result));
        response.errorCode = errorCodeFor(result);
    }
    return response;
}

} // namespace qv::curl
