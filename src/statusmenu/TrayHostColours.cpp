/*
 * Asks the X server about the XEmbed tray and derives the colours of a dark tray menu. The queries
 * borrow Qt's xcb connection, find the tray manager's window through the owner of a selection and
 * read a property from that window; a step that fails ends in false or no colour. The palette
 * functions at the end talk to no server: they judge a foreground by its lightness and build a
 * palette from it.
 */
#include "statusmenu/TrayHostColours.h"

#include <QByteArray>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace qv {

namespace {

// xcb allocates replies with malloc, so they must go back through free; delete would be the wrong
// match.
struct FreeReply
{
    void operator()(void* reply) const { std::free(reply); }
};
template<typename Reply> using ReplyPointer = std::unique_ptr<Reply, FreeReply>;

// The 1 asks for the atom only if it exists already. A name no X client has interned yields
// XCB_ATOM_NONE, the same answer as a failed request, and the query leaves no new atom on the
// server.
xcb_atom_t atomNamed(xcb_connection_t* connection, const QByteArray& name)
{
    const ReplyPointer<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection,
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Null without an application, on a platform other than X11, or once the connection has broken.
// The connection stays Qt's: callers must not close it.
xcb_connection_t* x11Connection()
{
    const auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection == nullptr || xcb_connection_has_error(connection) != 0 ? nullptr : connection;
}

// The window of the tray manager of the first screen, or XCB_WINDOW_NONE.
xcb_window_t trayManager(xcb_connection_t* connection)
{
    const int screen = 0;
    const xcb_atom_t selection = atomNamed(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
    if (selection == XCB_ATOM_NONE) {
        return XCB_WINDOW_NONE;
    }
    const ReplyPointer<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner ? owner->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

} // namespace

bool hasXEmbedTray()
{
    xcb_connection_t* connection = x11Connection();
    return connection != nullptr && trayManager(connection) != XCB_WINDOW_NONE;
}

std::optional<QColor> trayHostForeground()
{
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr) {
        return std::nullopt;
    }
    const xcb_window_t manager = trayManager(connection);
    // Asked for even when there is no manager; the check below covers both answers before either
    // is used.
    const xcb_atom_t colours = atomNamed(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (manager == XCB_WINDOW_NONE || colours == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // Twelve CARDINALs: foreground, error, warning, success as red, green, blue.
    const ReplyPointer<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, manager, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr));
    // The length is in bytes: 12 bytes are the three 32-bit values read below, red, green and
    // blue. A missing property, or one of another type, fails here, and so does a null reply, as
    // when the manager's window has gone since it was looked up.
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 12) {
        return std::nullopt;
    }
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
    // Scales 16 bits to the 8 that QColor takes: 0xffff gives 255 and 0x8000 gives 128. Larger
    // values are cut to 0xffff first, since 0x10000 would give 256, which is out of range.
    const auto channel
        = [](uint32_t value) { return static_cast<int>(std::min<uint32_t>(value, 0xffff) >> 8); };
    return QColor(channel(values[0]), channel(values[1]), channel(values[2]));
}

bool isDarkPanelForeground(const QColor& foreground)
{
    // Lightness is the mean of the largest and smallest channel: a grey of 230 gives about 0.9 and
    // counts as light, a grey of 127 gives just under 0.5 and does not.
    return foreground.lightnessF() > 0.5;
}

QPalette trayMenuPalette(const QPalette& base, bool dark, const std::optional<QColor>& foreground)
{
    if (!dark) {
        return base;
    }
    // A foreground too dark to read on the menu's background is not taken.
    const QColor text
        = foreground && isDarkPanelForeground(*foreground) ? *foreground : QColor(0xe6, 0xe6, 0xe6);
    const QColor window(0x2b, 0x2b, 0x2b);
    // Halfway between text and background: with the default text, 230 and 43 meet at about 136, so
    // disabled items look faded but stay legible.
    const QColor disabled = QColor::fromRgbF((text.redF() + window.redF()) / 2,
        (text.greenF() + window.greenF()) / 2, (text.blueF() + window.blueF()) / 2);
    // Starting from base keeps the roles not set below as they were.
    QPalette palette = base;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::Base, window.darker(115));
        palette.setColor(group, QPalette::AlternateBase, window.lighter(115));
        palette.setColor(group, QPalette::Button, window.lighter(120));
        palette.setColor(group, QPalette::WindowText, off ? disabled : text);
        palette.setColor(group, QPalette::Text, off ? disabled : text);
        palette.setColor(group, QPalette::ButtonText, off ? disabled : text);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::PlaceholderText, disabled);
        palette.setColor(group, QPalette::Light, window.lighter(160));
        palette.setColor(group, QPalette::Midlight, window.lighter(130));
        palette.setColor(group, QPalette::Mid, window.darker(130));
        palette.setColor(group, QPalette::Dark, window.darker(160));
        palette.setColor(group, QPalette::Shadow, Qt::black);
        // A disabled item under the pointer gets a dull grey instead of the blue, so it does not
        // look as if it could be chosen.
        palette.setColor(group, QPalette::Highlight, off ? window.lighter(130) : QColor(0x35, 0x84, 0xe4));
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::ToolTipBase, window);
        palette.setColor(group, QPalette::ToolTipText, text);
    }
    return palette;
}

} // namespace qv
