#pragma once

#include "foundation/Result.h"

#include <QString>

// What the storage client makes of a failure: its description, and whether
// sending the request again can change it. S3Client::outcomeOf() turns an
// HTTP answer into such an Error.
namespace qv::storage {

// A failed request is an Error (Result.h): a status outside 200-299 (code
// -1011, "Request failed: forbidden (403)"), a transport failure
// (HttpErrorCode, curl's words) or a local file that cannot be read (260 no
// such file, 257 no permission, 256).

// The failure of a transfer ended by S3Client::stop(): kCancelled.
Error stoppedError();

// The lower-case reason phrase of an HTTP status ("forbidden" for 403).
QString reasonPhrase(int status);

// "Request failed: forbidden (403)".
QString requestFailedDescription(int status);

// Whether a failure is a refusal that sending the same request again will
// not change by itself: 403 (the key pair, the signature, a policy), 400 (a
// request the service cannot take; not RequestTimeout, a slow sender's) and
// 404 of a missing bucket (NoSuchBucket, or a 404 that names no upload or
// key), and a request not sent for want of its secret
// (kUserAuthenticationRequired). Time-outs, transport failures, 5xx and
// every other local failure are not.
bool isLastingRefusal(const Error& error);

} // namespace qv::storage
