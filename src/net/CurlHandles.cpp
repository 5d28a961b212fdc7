#include "net/CurlHandles.h"

#include <cerrno>

namespace qv::curl {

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

int errorCodeForErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return HttpErrorCode::kFileNoSuchFile;
    case EACCES:
    case EPERM:
        return HttpErrorCode::kFileNoPermission;
    default:
        return HttpErrorCode::kFileReadUnknown;
    }
}

} // namespace qv::curl
