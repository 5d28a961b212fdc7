#pragma once

#include "net/HttpClient.h"
#include "upload/storage/S3Config.h"

#include <memory>

namespace qv::storage {

// The client every request of the storage client fails on when its
// credentials cannot sign: an access key ID without its secret. Each request
// is answered, after send() returned, as a failure that sent nothing
// (kUserAuthenticationRequired, with why). None for credentials that can sign.
std::unique_ptr<HttpClient> refusalFor(const S3Config& config);

} // namespace qv::storage
