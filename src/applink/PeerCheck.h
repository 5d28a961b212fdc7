#pragma once

#include "platform/PeerCredentials.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Whether a process that connected to the app link may speak to the Agent: it
// must run as the Agent's own user, and, when a list of allowed programs is
// set, run one of them.
namespace qv {

struct PeerPolicy
{
    uid_t ownUserId = 0;
    // Absolute paths; empty allows any program of the user.
    QStringList allowedExecutables;
};

struct PeerVerdict
{
    bool accepted = false;
    QString reason; // why a peer was refused
};

using ExecutableLookup = std::function<std::optional<QString>(pid_t pid)>;

PeerVerdict checkPeer(const std::optional<PeerCredentials>& peer, const PeerPolicy& policy,
    const ExecutableLookup& executableOf = executablePath);

} // namespace qv
