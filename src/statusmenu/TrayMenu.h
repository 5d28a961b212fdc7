#pragma once

#include <QPointer>

#include <memory>

class QMenu;

namespace qv {

// The one menu the tray icon carries for the life of the process. It shows
// the items of whichever of the status menus is current: changing the current
// menu removes and inserts items in this same menu, so a tray host that keeps
// the exported layout is told (com.canonical.dbusmenu LayoutUpdated, once for
// the whole change: MenuExport.h) and reads it again, where swapping the
// attached menu would only announce NewMenu.
//
// The items stay owned by their own menus. The next-meeting item's view
// (a widget action) can be shown by one menu at a time: it moves here while
// its menu is current and goes back when another one is.
class TrayMenu
{
public:
    TrayMenu();
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    QMenu* menu() const { return m_menu.get(); }
    // The status menu whose items this one shows (null before the first show).
    QMenu* source() const;
    // Shows the items of source in place of the ones shown before; nothing
    // changes when source is already shown.
    void show(QMenu* source);

private:
    void clear();

    std::unique_ptr<QMenu> m_menu;
    QPointer<QMenu> m_source;
};

} // namespace qv
