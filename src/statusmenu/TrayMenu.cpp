#include "statusmenu/TrayMenu.h"

#include <QMenu>
#include <QWidgetAction>

namespace qv {

namespace {

// A widget action's view goes to the menu that asks for it first: taking the
// action out of a menu and putting it back at the same place lets the view go
// to another menu, or come back.
void reinsert(QMenu* menu, QAction* action)
{
    const QList<QAction*> actions = menu->actions();
    const qsizetype index = actions.indexOf(action);
    if (index < 0) {
        return;
    }
    QAction* before = actions.value(index + 1, nullptr);
    menu->removeAction(action);
    menu->insertAction(before, action);
}

} // namespace

TrayMenu::TrayMenu()
    : m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
}

TrayMenu::~TrayMenu()
{
    clear();
}

QMenu* TrayMenu::source() const
{
    return m_source.data();
}

void TrayMenu::show(QMenu* source)
{
    if (source == m_source) {
        return;
    }
    clear();
    m_source = source;
    if (!source) {
        return;
    }
    const QList<QAction*> actions = source->actions();
    for (QAction* action : actions) {
        const bool hasView = qobject_cast<QWidgetAction*>(action) != nullptr;
        if (hasView) {
            // Frees the view in the source menu so that this menu gets it.
            source->removeAction(action);
        }
        m_menu->addAction(action);
        if (hasView) {
            source->insertAction(actions.value(actions.indexOf(action) + 1, nullptr), action);
        }
    }
}

void TrayMenu::clear()
{
    const QList<QAction*> shown = m_menu->actions();
    for (QAction* action : shown) {
        m_menu->removeAction(action);
    }
    if (!m_source) {
        return;
    }
    // The views go back to the menu that owns their items.
    for (QAction* action : shown) {
        if (qobject_cast<QWidgetAction*>(action) != nullptr) {
            reinsert(m_source, action);
        }
    }
}

} // namespace qv
