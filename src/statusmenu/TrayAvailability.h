#pragma once

#include <QString>

#include <chrono>

// Whether the desktop shows tray icons at all, and the one notice when it
// does not (GNOME without the AppIndicator extension). The Agent runs on for
// the main app either way.
namespace qv {

// How long after the icon is shown the Agent looks for a tray host: the
// desktop's panel may start just after the Agent at log-in.
inline constexpr std::chrono::seconds kTrayCheckDelay {8};

// Why no tray host can show the icon, or empty when one can: a
// StatusNotifierWatcher on the session bus, or (on X11) an XEmbed tray
// manager owning _NET_SYSTEM_TRAY_S0.
QString trayUnavailable();

// The desktop notification (org.freedesktop.Notifications Notify) telling
// that no tray is available and how to get one, and its log line. The call
// does not wait for the notification server.
void tellNoTrayAvailable(const QString& why);

} // namespace qv
