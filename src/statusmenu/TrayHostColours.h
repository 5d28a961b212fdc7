#pragma once

#include <QColor>
#include <QPalette>

#include <optional>

// What the desktop's notification area tells of its own colours. An XEmbed
// tray manager (the owner of the X selection _NET_SYSTEM_TRAY_Sn; Xfce's
// panel is one, and serves StatusNotifierItems on the same panel) may publish
// _NET_SYSTEM_TRAY_COLORS on its window: the colour it draws its own
// foreground in, then those of errors, warnings and success, 16 bits a channel.
namespace qv {

// The tray's foreground colour, asked of the X server each time; none when
// the application does not run on X11, no tray manager runs or it publishes
// no colours.
std::optional<QColor> trayHostForeground();

// Whether an XEmbed tray manager owns _NET_SYSTEM_TRAY_S<screen> on the X
// display the application runs on; false off X11.
bool hasXEmbedTray();

// Whether a tray whose foreground is that colour is a dark panel (a light
// foreground is drawn on a dark panel).
bool isDarkPanelForeground(const QColor& foreground);

// The palette of a menu Qt draws beside the tray: base as it is on a light
// panel; on a dark one, dark backgrounds with light text. The tray's own
// foreground, where its host tells it, is the text colour of a dark menu.
QPalette trayMenuPalette(const QPalette& base, bool dark, const std::optional<QColor>& foreground);

} // namespace qv
