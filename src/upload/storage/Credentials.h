#pragma once

#include "foundation/Settings.h"

#include <QString>

namespace qv::storage {

// The key pair requests are signed with, whatever the signature scheme. The
// secret is a Secret, so the two cannot be swapped without the compiler
// noticing, and it is never printed by accident.
struct Credentials
{
    QString accessKeyId;
    Secret secret;
    // The session token of short-lived keys (sent as x-amz-security-token); empty for a lasting pair.
    Secret sessionToken = {};

    bool isComplete() const { return !accessKeyId.isEmpty() && !secret.isEmpty(); }
};

} // namespace qv::storage
