/*
 * Judges a peer in order: readable credentials, then the user, then the program. The first test
 * that fails ends the check and gives the verdict its reason; an accepted verdict has none. With
 * an empty list of allowed programs, executableOf is not called, so a peer of the right user
 * passes even if its program could not be read.
 */
#include "applink/PeerCheck.h"

#include <QDir>
#include <QFileInfo>

namespace qv {
namespace {

bool isAllowed(const QString& executable, const QStringList& allowed)
{
    for (const QString& entry : allowed) {
        if (!QDir::isAbsolutePath(entry)) {
            continue; // only absolute paths name a program
        }
        if (QDir::cleanPath(entry) == executable) {
            return true;
        }
        // /proc names the program by its real path; an allowed path may be a link to it.
        const QString canonical = QFileInfo(entry).canonicalFilePath();
        // canonicalFilePath() is empty when the entry does not exist, and must not match then. An
        // entry /usr/bin/tool that links to /opt/tool/run matches the executable /opt/tool/run
        // here.
        if (!canonical.isEmpty() && canonical == executable) {
            return true;
        }
    }
    return false;
}

} // namespace

PeerVerdict checkPeer(const std::optional<PeerCredentials>& peer, const PeerPolicy& policy,
    const ExecutableLookup& executableOf)
{
    if (!peer) {
        return {false, QStringLiteral("the peer's credentials cannot be read")};
    }
    if (peer->uid != policy.ownUserId) {
        return {false,
            QStringLiteral("peer process %1 runs as user %2, not as user %3")
                .arg(peer->pid)
                .arg(peer->uid)
                .arg(policy.ownUserId)};
    }
    if (policy.allowedExecutables.isEmpty()) {
        return {true, {}};
    }
    // An empty lookup function counts as an unreadable program, so the peer is refused.
    const std::optional<QString> executable = executableOf ? executableOf(peer->pid) : std::nullopt;
    if (!executable) {
        return {false, QStringLiteral("the program of peer process %1 cannot be read").arg(peer->pid)};
    }
    if (!isAllowed(*executable, policy.allowedExecutables)) {
        return {false,
            QStringLiteral("peer process %1 runs %2, which is not an allowed program")
                .arg(peer->pid)
                .arg(*executable)};
    }
    return {true, {}};
}

} // namespace qv
