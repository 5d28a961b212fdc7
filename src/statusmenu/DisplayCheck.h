#pragma once

#include <QString>

// Whether the Agent can have a display before it makes its QApplication:
// without one, Qt's platform plugin would abort the process ("could not
// connect to display") instead of letting it end in order.
namespace qv {

// Why no display can be had ("DISPLAY and WAYLAND_DISPLAY are not set",
// "cannot connect to the X display :5"), or empty when one can. Follows
// QT_QPA_PLATFORM: a list naming a platform without a display (offscreen,
// minimal, ...) needs none; xcb needs an X server that answers; wayland a
// compositor's socket that takes a connection. Unset, either will do.
QString displayUnavailable();

} // namespace qv
