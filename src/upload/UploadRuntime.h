#pragma once

#include "foundation/Settings.h"

#include <chrono>

namespace qv::storage {
class S3Client;
}

namespace qv::upload {

class RetryBackoff;

// How long a job that ended its pass with failed items waits before its files
// are handed over again, at first (RetryBackoff.h lengthens it).
inline constexpr std::chrono::milliseconds kRetryDelay = std::chrono::seconds(45);

// What an upload job needs besides its Agent: the storage client it sends
// through, its retry delay (and what lengthens it) and how many of its items
// travel at once. Tests pass their own.
struct UploadRuntime
{
    // The client a job stores through (the services' one); a job without one
    // must not be started.
    storage::S3Client* storage = nullptr;
    std::chrono::milliseconds retryDelay = kRetryDelay;
    // Items sent at once (s3.items_in_flight, 4 unless set); 1 sends them one
    // after another.
    int itemsInFlight = int(Settings::defaults().integer(QStringLiteral("s3.items_in_flight")));
    // Lengthens the retry delay of passes refused for good (RetryBackoff.h);
    // shared by the jobs of one owner, not owned. None: always retryDelay.
    RetryBackoff* backoff = nullptr;
};

} // namespace qv::upload
