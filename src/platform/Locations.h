#pragma once

#include <QString>

#include <optional>

// Where the Agent keeps its files, after the XDG base directories. Each call
// reads the environment afresh, so a test can point a folder elsewhere.
namespace qv::locations {

// The Agent's identifier: the user-defaults domain, the app link's service name
// and the name of its application-support folder.
inline constexpr const char* kAgentIdentifier = "com.quorvandel.Agent";

QString configDir(); // $XDG_CONFIG_HOME/quorvandel
QString userDefaultsPath(); // <configDir>/com.quorvandel.Agent.plist
QString applicationSupportDir(); // $XDG_DATA_HOME, else ~/.local/share
QString analyticsPath(); // <applicationSupportDir>/com.quorvandel.Agent/analytics
QString anonymousIdPath(); // <applicationSupportDir>/segmentio.anonymousId

// The shared container of an application group: <applicationSupportDir>/<group>.
// None when the group is empty (the Agent then has no shared container).
std::optional<QString> sharedContainer(const QString& applicationGroup);

// The socket folder: $XDG_RUNTIME_DIR/quorvandel, else /tmp/quorvandel-$UID.
QString socketDir();
// The default socket of the app link, inside socketDir(). The rule, with the
// setting applink.socket, is foundation/AppLinkSocket.h.
QString defaultSocketPath();

// The user's private temporary folder, $TMPDIR (else /tmp) + /quorvandel-$UID,
// made with mode 0700 when missing. Empty when it cannot be made safely.
QString temporaryDir();

// Makes a folder (and its parents) that only this user can enter, or checks
// that an existing one is a real folder owned by this user and sets its mode
// to 0700. False, with a reason, when it is not safe to use.
bool ensurePrivateDirectory(const QString& path, QString* error = nullptr);

} // namespace qv::locations
