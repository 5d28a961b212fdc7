#pragma once

#include "upload/storage/Credentials.h"

namespace qv::storage {

// The example key pair of the service's signature documentation.
inline const Credentials kExampleCredentials {QStringLiteral("AKIAIOSFODNN7EXAMPLE"),
    Secret(QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"))};

} // namespace qv::storage
