#pragma once

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Settings.h"
#include "upload/storage/RequestSigner.h"
#include "upload/storage/SignatureV2.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// The object-storage client: stores objects from local files in one bucket
// of an S3-compatible service and deletes them, with signed requests over the
// HTTP client. Every handler runs on the main thread, after the call that
// started the request has returned.
namespace qv::storage {

enum class Addressing {
    VirtualHosted, // https://bucket.endpoint/key
    Path, // https://endpoint/bucket/key, for S3-compatible servers
};

// The client's settings (s3.* in the Agent's settings).
struct S3Config
{
    Credentials credentials;
    QString bucket = QStringLiteral("quorvandel");
    // Host name of the bucket's regional endpoint, optionally with ":port".
    QString endpoint = QStringLiteral("s3.amazonaws.com");
    bool secure = true;
    Addressing addressing = Addressing::VirtualHosted;
    // A CA bundle for a private endpoint; certificates and host names are always checked.
    QString caFile;
    // A request that moves no byte for this long fails (time-out, -1001).
    int stallSeconds = 60;

    static S3Config fromSettings(const Settings& settings);
};

// A failed request: a status outside 200-299 (code -1011, "Request failed:
// forbidden (403)"), a transport failure (HttpErrorCode, curl's words) or a
// local file that cannot be read (260 no such file, 257 no permission, 256).
struct StorageError
{
    int code = 0;
    QString description;
};

// The path of a key: "/" and the key with every space as "+".
QString objectPath(const QString& key);

// The URL of a key under the configured bucket, percent-escaped where a URL path needs it.
QUrl objectUrl(const S3Config& config, const QString& key);

// The lower-case reason phrase of an HTTP status ("forbidden" for 403).
QString reasonPhrase(int status);

// "Request failed: forbidden (403)".
QString requestFailedDescription(int status);

class S3Client
{
public:
    // Bytes sent since the previous report, bytes of this request sent so far, bytes of it in all.
    using ProgressHandler = std::function<void(qint64 bytesSentNow, qint64 bytesSent, qint64 bytesExpected)>;
    // The answer; its url is where the object was stored (after any redirect).
    using SuccessHandler = std::function<void(const HttpResponse& response)>;
    using FailureHandler = std::function<void(const StorageError& error)>;

    S3Client(S3Config config, HttpClient& http, const Clock& clock);

    // The process's client, made on first use from the settings; lives until the process ends.
    static S3Client& shared();

    // PUT with "x-amz-acl: public-read", the body streamed from the file. The
    // file is opened before this returns; when it cannot be, nothing is sent
    // and onFailure runs (after the return) with the reading error.
    HttpClient::TransferId putObjectFromFile(const QString& filePath, const QString& key,
        SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress = {});

    // DELETE of the key, with the same headers.
    HttpClient::TransferId deleteObject(
        const QString& key, SuccessHandler onSuccess, FailureHandler onFailure);

    // Stops a request; none of its handlers runs afterwards.
    void cancel(HttpClient::TransferId id);

    // The signed requests the two operations send.
    HttpRequest putObjectRequest(const QString& filePath, const QString& key) const;
    HttpRequest deleteObjectRequest(const QString& key) const;

    const S3Config& config() const { return m_config; }

private:
    HttpRequest signedRequest(const QByteArray& method, const QString& key) const;
    HttpClient::TransferId send(
        HttpRequest request, SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress);

    S3Config m_config;
    HttpClient& m_http;
    const Clock& m_clock;
    std::unique_ptr<RequestSigner> m_signer;
};

} // namespace qv::storage
