#include "statusmenu/StatusItem.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/AppearanceMonitor.h"
#include "statusmenu/MenuImages.h"
#include "statusmenu/MenuModel.h"
#include "statusmenu/MenuRules.h"
#include "statusmenu/StatusMenu.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace qv {

StatusItem::StatusItem(MenuModel& model, StatusMenu& menu, AppearanceMonitor& appearance)
    : m_model(model)
    , m_menu(menu)
    , m_appearance(appearance)
{ }

StatusItem::~StatusItem() = default;

void StatusItem::setupUI()
{
    if (m_statusItem) {
        return;
    }
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    QObject::connect(&m_appearance, &AppearanceMonitor::appearanceChanged, m_statusItem.get(),
        [this] { darkModeChanged(); });
    m_appearance.start();
    m_statusItem->setIcon(statusItemImage());
    updateToolTip();
    attachCurrentMenu();
    m_statusItem->show();
}

QString StatusItem::statusItemImageName() const
{
    return qv::statusItemImageName(isDarkMode(), m_model.isInMeeting());
}

QIcon StatusItem::statusItemImage() const
{
    return menuImageNamed(statusItemImageName());
}

bool StatusItem::isDarkMode() const
{
    const QString name = m_appearance.appearanceName();
    systemLog(formatText(QStringLiteral("AGENT: %s isDarkMode appearanceName %@"),
        {operationName("QAgent", "isDarkMode"), name}));
    return name == QLatin1String(AppearanceMonitor::kDarkAppearanceName);
}

void StatusItem::updateMenuImages()
{
    // The tray draws one image; highlighting changes only its background.
    if (m_statusItem) {
        m_statusItem->setIcon(statusItemImage());
    }
}

void StatusItem::darkModeChanged()
{
    systemLog(formatText(QStringLiteral("AGENT: %s"), {operationName("QAgent", "darkModeChanged:")}));
    if (!m_statusItem) {
        return;
    }
    QTimer::singleShot(0, m_statusItem.get(), [this] { updateMenuImages(); });
}

void StatusItem::attachCurrentMenu()
{
    QMenu* menu = m_menu.currentMenu();
    if (!m_statusItem || m_statusItem->contextMenu() == menu) {
        return;
    }
    // Qt's D-Bus tray item (Qt 6.4) deletes the exported menu's D-Bus adaptor
    // when another menu replaces it but keeps that menu's export glue, which
    // then crashes the process when the same menu is exported again. A menu
    // that is not attached gets a fresh platform menu each time it comes back.
    if (menu != nullptr && menu->platformMenu() != nullptr) {
        menu->setPlatformMenu(nullptr);
    }
    m_statusItem->setContextMenu(menu);
}

void StatusItem::updateToolTip()
{
    if (!m_statusItem) {
        return;
    }
    const bool uploading = m_model.isUploading();
    m_statusItem->setToolTip(
        statusToolTip(uploading, uploading ? m_model.uploadTimeLeftString() : QString()));
}

} // namespace qv
