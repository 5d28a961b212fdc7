#include "upload/storage/S3Client.h"

#include "platform/Localization.h"
#include "platform/SystemLog.h"

namespace qv::storage {
namespace {

// What may stand in a URL path besides letters, digits and "-._~".
constexpr char kPathCharacters[] = "/!$&'()*+,;=:@";

std::unique_ptr<RequestSigner> makeSigner(const QString& scheme, const S3Config& config)
{
    if (!scheme.isEmpty() && scheme.compare(QLatin1String("v2"), Qt::CaseInsensitive) != 0) {
        systemLog(QStringLiteral("AGENT: s3.signature %1 is not available yet; requests are signed with v2")
                      .arg(scheme));
    }
    return std::make_unique<SignatureV2Signer>(config.credentials, config.bucket);
}

} // namespace

S3Config S3Config::fromSettings(const Settings& settings)
{
    S3Config config;
    config.credentials.accessKeyId = settings.string(QStringLiteral("s3.access_key_id"));
    config.credentials.secret = settings.secret(QStringLiteral("s3.secret_access_key"));
    config.bucket = settings.string(QStringLiteral("s3.bucket"));
    config.endpoint = settings.string(QStringLiteral("s3.endpoint"));
    config.secure = settings.boolean(QStringLiteral("s3.secure"));
    config.addressing
        = settings.string(QStringLiteral("s3.addressing")).compare(QLatin1String("path"), Qt::CaseInsensitive)
            == 0
        ? Addressing::Path
        : Addressing::VirtualHosted;
    config.caFile = settings.string(QStringLiteral("s3.ca_file"));
    return config;
}

QString objectPath(const QString& key)
{
    QString path = key;
    path.replace(QLatin1Char(' '), QLatin1Char('+'));
    return QLatin1Char('/') + path;
}

QUrl objectUrl(const S3Config& config, const QString& key)
{
    const QByteArray scheme = config.secure ? "https" : "http";
    const QByteArray escapedPath = objectPath(key).toUtf8().toPercentEncoding(kPathCharacters);
    QByteArray url;
    if (config.addressing == Addressing::Path) {
        url = scheme + "://" + config.endpoint.toUtf8() + '/' + config.bucket.toUtf8().toPercentEncoding()
            + escapedPath;
    } else {
        url = scheme + "://" + config.bucket.toUtf8() + '.' + config.endpoint.toUtf8() + escapedPath;
    }
    return QUrl::fromEncoded(url);
}

QString reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return QStringLiteral("continue");
    case 101:
        return QStringLiteral("switching protocols");
    case 200:
        return QStringLiteral("ok");
    case 201:
        return QStringLiteral("created");
    case 202:
        return QStringLiteral("accepted");
    case 203:
        return QStringLiteral("non-authoritative information");
    case 204:
        return QStringLiteral("no content");
    case 205:
        return QStringLiteral("reset content");
    case 206:
        return QStringLiteral("partial content");
    case 300:
        return QStringLiteral("multiple choices");
    case 301:
        return QStringLiteral("moved permanently");
    case 302:
        return QStringLiteral("found");
    case 303:
        return QStringLiteral("see other");
    case 304:
        return QStringLiteral("not modified");
    case 305:
        return QStringLiteral("use proxy");
    case 307:
        return QStringLiteral("temporary redirect");
    case 308:
        return QStringLiteral("permanent redirect");
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("unauthorized");
    case 402:
        return QStringLiteral("payment required");
    case 403:
        return QStringLiteral("forbidden");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 406:
        return QStringLiteral("not acceptable");
    case 407:
        return QStringLiteral("proxy authentication required");
    case 408:
        return QStringLiteral("request timeout");
    case 409:
        return QStringLiteral("conflict");
    case 410:
        return QStringLiteral("gone");
    case 411:
        return QStringLiteral("length required");
    case 412:
        return QStringLiteral("precondition failed");
    case 413:
        return QStringLiteral("content too large");
    case 414:
        return QStringLiteral("uri too long");
    case 415:
        return QStringLiteral("unsupported media type");
    case 416:
        return QStringLiteral("range not satisfiable");
    case 417:
        return QStringLiteral("expectation failed");
    case 421:
        return QStringLiteral("misdirected request");
    case 422:
        return QStringLiteral("unprocessable content");
    case 426:
        return QStringLiteral("upgrade required");
    case 428:
        return QStringLiteral("precondition required");
    case 429:
        return QStringLiteral("too many requests");
    case 431:
        return QStringLiteral("request header fields too large");
    case 500:
        return QStringLiteral("internal server error");
    case 501:
        return QStringLiteral("not implemented");
    case 502:
        return QStringLiteral("bad gateway");
    case 503:
        return QStringLiteral("service unavailable");
    case 504:
        return QStringLiteral("gateway timeout");
    case 505:
        return QStringLiteral("http version not supported");
    case 507:
        return QStringLiteral("insufficient storage");
    case 511:
        return QStringLiteral("network authentication required");
    default:
        break;
    }
    switch (status / 100) {
    case 1:
        return QStringLiteral("informational");
    case 2:
        return QStringLiteral("success");
    case 3:
        return QStringLiteral("redirection");
    case 4:
        return QStringLiteral("client error");
    case 5:
        return QStringLiteral("server error");
    default:
        return QStringLiteral("unknown status");
    }
}

QString requestFailedDescription(int status)
{
    return localizedFormat("Request failed: %@ (%ld)", {reasonPhrase(status), qint64(status)});
}

S3Client::S3Client(S3Config config, HttpClient& http, const Clock& clock)
    : m_config(std::move(config))
    , m_http(http)
    , m_clock(clock)
    , m_signer(makeSigner(QStringLiteral("v2"), m_config))
{ }

S3Client& S3Client::shared()
{
    static S3Client* client = [] {
        const Settings settings = Settings::load();
        auto* made = new S3Client(S3Config::fromSettings(settings), HttpClient::shared(), Clock::system());
        made->m_signer = makeSigner(settings.string(QStringLiteral("s3.signature")), made->m_config);
        return made;
    }();
    return *client;
}

HttpRequest S3Client::signedRequest(const QByteArray& method, const QString& key) const
{
    HttpRequest request;
    request.method = method;
    request.url = objectUrl(m_config, key);
    request.headers.append(qMakePair(QByteArray("x-amz-acl"), QByteArray("public-read")));
    request.caFile = m_config.caFile;
    request.stallSeconds = m_config.stallSeconds;
    m_signer->sign(request, objectPath(key), m_clock.now());
    return request;
}

HttpRequest S3Client::putObjectRequest(const QString& filePath, const QString& key) const
{
    HttpRequest request = signedRequest("PUT", key);
    request.bodyFile = filePath;
    return request;
}

HttpRequest S3Client::deleteObjectRequest(const QString& key) const
{
    return signedRequest("DELETE", key);
}

HttpClient::TransferId S3Client::putObjectFromFile(const QString& filePath, const QString& key,
    SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress)
{
    return send(
        putObjectRequest(filePath, key), std::move(onSuccess), std::move(onFailure), std::move(onProgress));
}

HttpClient::TransferId S3Client::deleteObject(
    const QString& key, SuccessHandler onSuccess, FailureHandler onFailure)
{
    return send(deleteObjectRequest(key), std::move(onSuccess), std::move(onFailure), {});
}

void S3Client::cancel(HttpClient::TransferId id)
{
    m_http.cancel(id);
}

HttpClient::TransferId S3Client::send(
    HttpRequest request, SuccessHandler onSuccess, FailureHandler onFailure, ProgressHandler onProgress)
{
    HttpClient::ProgressHandler progress;
    if (onProgress) {
        progress = [onProgress = std::move(onProgress), reported = std::make_shared<qint64>(0)](
                       qint64 sent, qint64 total) {
            const qint64 step = sent - *reported;
            *reported = sent;
            onProgress(step, sent, total);
        };
    }
    auto complete
        = [onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)](const HttpResponse& response) {
              if (response.transportFailed) {
                  if (onFailure) {
                      onFailure({response.errorCode, response.errorText});
                  }
              } else if (response.status >= 200 && response.status <= 299) {
                  if (onSuccess) {
                      onSuccess(response);
                  }
              } else if (onFailure) {
                  onFailure({HttpErrorCode::kBadServerResponse, requestFailedDescription(response.status)});
              }
          };
    return m_http.send(std::move(request), std::move(complete), std::move(progress));
}

} // namespace qv::storage
