#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// The HTTP client every outside request of the Agent goes through (object
// storage, analytics, geolocation). Transfers run on one network thread of
// their own, so they go on while the main thread is busy; progress and
// completion are delivered to the thread that called send() (the main thread),
// in the order they happened, and never after cancel() returned.
namespace qv {

// How many connections an HTTP client keeps to one host unless told otherwise.
inline constexpr int kDefaultHostConnections = 8;
// The most bytes of one answer's body a request keeps unless it says otherwise
// (HttpRequest::maxAnswerBytes): none of the Agent's services answers more.
inline constexpr qint64 kDefaultMaxAnswerBytes = 1024 * 1024;
// The most bytes the answers of all transfers of one client hold together
// unless told otherwise (CurlHttpClient).
inline constexpr qint64 kDefaultAnswerBudgetBytes = 16 * 1024 * 1024;
// The least rate of a request with a low-speed window (HttpRequest::lowSpeedSeconds)
// unless it says otherwise.
inline constexpr qint64 kDefaultLowSpeedBytesPerSecond = 1024;

class FileDescriptor;
class SendRateLimit;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;

    // The body: bytes in memory, or a file streamed from disk (never read
    // whole). A file body is opened by send() before it returns, so an
    // unreadable file fails at once.
    QByteArray body;
    QString bodyFile;
    qint64 bodyFileOffset = 0;
    qint64 bodyFileLength = -1; // -1: to the end of the file
    // The body file already open: its bytes are read from this descriptor
    // (at their offsets, without moving it), and bodyFile only names it.
    // Every request of one file shares the descriptor opened once, so that
    // a file replaced under its path is never read from the new one.
    std::shared_ptr<const FileDescriptor> bodyDescriptor;

    // Whole-transfer time-out in seconds; 0 means none.
    int timeoutSeconds = 0;
    // Slow peers. Not counting the time its sendLimit holds the body back (the
    // Agent's own pacing, however many transfers share it), a transfer fails
    // with kTimedOut when it moves fewer than lowSpeedBytesPerSecond bytes a
    // second (sent and received together) over lowSpeedSeconds (0: never), or
    // when it takes longer than deadlineSeconds plus one second for every
    // lowSpeedBytesPerSecond bytes of its body (deadlineSeconds 0: no deadline).
    int lowSpeedSeconds = 0;
    qint64 lowSpeedBytesPerSecond = kDefaultLowSpeedBytesPerSecond;
    int deadlineSeconds = 0;
    // The most bytes of the answer's body the transfer takes: a longer answer
    // ends the transfer as soon as it passes this (kDataLengthExceedsMaximum).
    // The client bounds the answers of all its transfers together as well.
    qint64 maxAnswerBytes = kDefaultMaxAnswerBytes;
    // A CA bundle for a private endpoint. Certificates and host names are always verified.
    QString caFile;
    // An upper rate for the body, shared with every request that carries the
    // same limit (it may change while they run); none: as fast as it goes.
    std::shared_ptr<SendRateLimit> sendLimit;
};

// Codes of failed transfers. They are the URL-loading error codes of the
// Agent's first platform, so the main app sees the same codes everywhere.
namespace HttpErrorCode {
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadUrl = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedUrl = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kTooManyRedirects = -1007;
inline constexpr int kResourceUnavailable = -1008;
inline constexpr int kNotConnectedToInternet = -1009;
inline constexpr int kBadServerResponse = -1011;
// Nothing was sent: the request could not be signed (a key ID without its secret).
inline constexpr int kUserAuthenticationRequired = -1013;
inline constexpr int kZeroByteResource = -1014;
inline constexpr int kCannotDecodeContentData = -1016;
inline constexpr int kCannotParseResponse = -1017;
inline constexpr int kDataLengthExceedsMaximum = -1103;
inline constexpr int kSecureConnectionFailed = -1200;
inline constexpr int kServerCertificateUntrusted = -1202;
inline constexpr int kClientCertificateRejected = -1205;
inline constexpr int kCannotOpenFile = -3001;
// A body file that cannot be read: no such file, no permission, anything else.
inline constexpr int kFileNoSuchFile = 260;
inline constexpr int kFileNoPermission = 257;
inline constexpr int kFileReadUnknown = 256;
// A file that changed while it was sent (replaced, rewritten, grown or
// shrunk): what was stored is no one state of it. In the file reading range.
inline constexpr int kFileChanged = 265;
} // namespace HttpErrorCode

struct HttpResponse
{
    // The HTTP status; 0 when no answer came.
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    // The URL the answer came from.
    QUrl url;
    // Set when the transfer failed before an answer was complete (no network,
    // refused, reset, time-out, an unreadable body file); status is then 0.
    bool transportFailed = false;
    // What went wrong, in the HTTP library's words ("Failed to connect to ...").
    QString errorText;
    // The failure's code in the URL-loading code space the main app knows
    // (HttpErrorCode below); 0 when the transfer did not fail.
    int errorCode = 0;
    // The storage client's success of a store from a file
    // (S3Client::putObjectFromFile): the bytes the object holds, the file's
    // size when it was opened. -1 otherwise.
    qint64 storedSize = -1;

    QByteArray header(const QByteArray& name) const;
};

class HttpClient
{
public:
    using CompletionHandler = std::function<void(const HttpResponse&)>;
    // Bytes of the body sent so far and the body's size.
    using ProgressHandler = std::function<void(qint64 sent, qint64 total)>;
    using TransferId = quint64;

    virtual ~HttpClient() = default;

    // Starts a transfer. When the body file cannot be opened the completion
    // handler still runs (with transportFailed) but only after send() returned.
    virtual TransferId send(
        HttpRequest request, CompletionHandler onComplete, ProgressHandler onProgress = {})
        = 0;

    // Stops a transfer; its handlers are not called afterwards.
    virtual void cancel(TransferId id) = 0;
};

} // namespace qv
