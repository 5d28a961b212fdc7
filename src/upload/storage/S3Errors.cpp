#include "upload/storage/S3Errors.h"

#include "foundation/Localization.h"
#include "net/HttpClient.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/S3Client.h"

namespace qv::storage {

Error stoppedError()
{
    return {HttpErrorCode::kCancelled, localized("The upload was stopped.")};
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

bool isLastingRefusal(const Error& error)
{
    // The settings are read once: a secret missing now is missing until the next start.
    if (error.code == HttpErrorCode::kUserAuthenticationRequired) {
        return true;
    }
    switch (error.status) {
    case 403:
        return true;
    case 400:
        return error.serviceCode != QLatin1String("RequestTimeout");
    case 404:
        // A multipart upload the service dropped is begun afresh by the next pass.
        return error.serviceCode != QLatin1String("NoSuchUpload")
            && error.serviceCode != QLatin1String("NoSuchKey");
    default:
        return false;
    }
}

// The client's reading of an answer, and of the <Error> it may carry (both
// members of S3Client), stands with the texts it gives.
Result<void> S3Client::outcomeOf(const HttpResponse& response)
{
    if (response.transportFailed) {
        return Error {response.errorCode, response.errorText};
    }
    if (response.status < 200 || response.status > 299) {
        Error refusal {HttpErrorCode::kBadServerResponse, requestFailedDescription(response.status)};
        refusal.status = response.status;
        // An <Error> document is small; a longer body or code is none of the service's.
        constexpr qsizetype kLongestServiceCode = 64;
        if (response.body.size() <= kMaxServiceErrorBytes) {
            if (const std::optional<ServiceError> error = serviceErrorFromBody(response.body);
                error && error->code.size() <= kLongestServiceCode) {
                refusal.serviceCode = error->code;
                refusal.serviceMessage = error->message.left(Error::kLongestServiceMessage);
            }
        }
        return refusal;
    }
    return {};
}

bool S3Client::isNoSuchUpload(const HttpResponse& response)
{
    if (response.transportFailed || response.status != 404) {
        return false;
    }
    // Ceph's RADOS Gateway answers NoSuchKey for an upload it has dropped.
    const std::optional<ServiceError> error = serviceErrorFromBody(response.body);
    return error
        && (error->code == QLatin1String("NoSuchUpload") || error->code == QLatin1String("NoSuchKey"));
}

} // namespace qv::storage
