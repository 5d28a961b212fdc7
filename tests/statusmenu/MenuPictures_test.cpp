// Renders every menu in the light and the dark appearance, with the status
// image on a panel above it, as PNGs: into QV_RENDER_MENUS_DIR when it is set
// (scripts/render-menus.sh uses it for docs/images), else into a scratch folder.
#include "MenuTestModel.h"
#include "foundation/Localization.h"
#include "helpers/StatusTexts.h"
#include "statusmenu/MenuImages.h"
#include "statusmenu/MenuRules.h"
#include "statusmenu/StatusMenu.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QStyle>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x30));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xf0));
    palette.setColor(QPalette::Base, QColor(0x25, 0x25, 0x28));
    palette.setColor(QPalette::Text, QColor(0xee, 0xee, 0xf0));
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    palette.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xf0));
    palette.setColor(QPalette::Highlight, QColor(0x2f, 0x7f, 0xe0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa8));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x88));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x88));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x88));
    palette.setColor(QPalette::Light, QColor(0x50, 0x50, 0x55));
    palette.setColor(QPalette::Mid, QColor(0x45, 0x45, 0x4a));
    palette.setColor(QPalette::Dark, QColor(0x1e, 0x1e, 0x20));
    return palette;
}

void applyPalette(QMenu* menu, const QPalette& palette)
{
    menu->setPalette(palette);
    for (QWidget* child : menu->findChildren<QWidget*>()) {
        child->setPalette(palette);
    }
}

// The panel with the status image at its right end, the menu hanging below;
// with a submenu, that one open to the left of its item (the menu sits at
// the screen's right edge).
QImage picture(QMenu* menu, bool dark, bool inMeeting, QAction* item = nullptr, QMenu* submenu = nullptr)
{
    menu->adjustSize();
    const QPixmap menuPixmap = menu->grab();
    QPixmap submenuPixmap;
    if (submenu) {
        submenu->adjustSize();
        submenuPixmap = submenu->grab();
    }
    const int panelHeight = 28;
    const int width = std::max(menuPixmap.width() + submenuPixmap.width() + 40, 260);
    const int itemTop = item ? menu->actionGeometry(item).top() : 0;
    const int height = std::max(menuPixmap.height(), itemTop + submenuPixmap.height());
    QImage image(width, panelHeight + height + 12, QImage::Format_ARGB32);
    image.fill(dark ? QColor(0x1b, 0x1b, 0x1d) : QColor(0xf2, 0xf2, 0xf4));
    QPainter painter(&image);
    painter.fillRect(0, 0, width, panelHeight, dark ? QColor(0x30, 0x30, 0x33) : QColor(0xdc, 0xdc, 0xe0));
    const QIcon status = menuImageNamed(statusItemImageName(dark, inMeeting));
    status.paint(&painter, QRect(width - 32, 3, 22, 22));
    painter.drawPixmap(width - 20 - menuPixmap.width(), panelHeight + 2, menuPixmap);
    if (submenu) {
        painter.drawPixmap(width - 20 - menuPixmap.width() - submenuPixmap.width() + 2,
            panelHeight + 2 + itemTop, submenuPixmap);
    }
    return image;
}

double meanLightness(const QImage& image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            sum += QColor(image.pixel(x, y)).lightness();
        }
    }
    return sum / ((image.height() / 2 + 1) * (image.width() / 2 + 1));
}

TEST(MenuPicturesTest, RendersEveryMenuInBothAppearances)
{
    ScratchHome home;
    const QString target = qEnvironmentVariableIsSet("QV_RENDER_MENUS_DIR")
        ? qEnvironmentVariable("QV_RENDER_MENUS_DIR")
        : home.file("pictures");
    ASSERT_TRUE(QDir().mkpath(target));
    // scripts/render-menus.sh --locale: the menus in the language of LANG,
    // the pictures named with that suffix ("menu-in-meeting-light-de.png").
    QString suffix;
    if (qEnvironmentVariableIsSet("QV_RENDER_MENUS_LOCALE")) {
        ASSERT_TRUE(installTranslations()) << "no translation for LANG";
        suffix = QLatin1Char('-') + qEnvironmentVariable("QV_RENDER_MENUS_LOCALE");
    }

    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    RecordingApp app;
    model.linkedApp = &app;
    model.storage = status::storageString(qint64(1610612736), qint64(5368709120));
    model.agendaTimes = true;
    model.notifications = true;
    model.agendaPoint = QVariantMap {{"title", "Budget review"}};
    model.meetings = {meeting("m1", "Weekly planning", QDateTime::currentDateTime().addSecs(7500))};
    model.uploading = true;
    model.timeLeft = status::uploadTimeLeftString(1800);
    StatusMenu menu(model, defaults, QString());

    const struct
    {
        const char* name;
        bool loggedIn, inMeeting;
    } states[] = {{"menu-logged-out", false, false}, {"menu-in-meeting", true, true},
        {"menu-not-in-meeting", true, false}};
    const QPalette light = QApplication::style()->standardPalette();
    for (const auto& state : states) {
        model.loggedIn = state.loggedIn;
        model.inMeeting = state.inMeeting;
        QMenu* current = menu.currentMenu();
        menu.validateMenu(current);
        std::map<bool, double> lightness;
        for (bool dark : {false, true}) {
            applyPalette(current, dark ? darkPalette() : light);
            const QImage image = picture(current, dark, state.inMeeting);
            const QString file = QDir(target).filePath(
                QStringLiteral("%1-%2%3.png").arg(state.name, dark ? "dark" : "light", suffix));
            ASSERT_TRUE(image.save(file)) << file.toStdString();
            EXPECT_GT(image.height(), 60) << file.toStdString();
            lightness[dark] = meanLightness(image);
        }
        EXPECT_LT(lightness[true] + 60, lightness[false]) << state.name;
    }
    // The not-in-meeting menu with the upload item's submenu open beside it.
    menu.validateMenu(menu.settingsMenu());
    for (bool dark : {false, true}) {
        applyPalette(menu.notInMeetingMenu(), dark ? darkPalette() : light);
        applyPalette(menu.settingsMenu(), dark ? darkPalette() : light);
        const QImage image
            = picture(menu.notInMeetingMenu(), dark, false, menu.uploadingMenuItem(), menu.settingsMenu());
        EXPECT_GT(image.width(), picture(menu.notInMeetingMenu(), dark, false).width() + 60);
        ASSERT_TRUE(image.save(QDir(target).filePath(
            QStringLiteral("menu-settings-submenu-%1%2.png").arg(dark ? "dark" : "light", suffix))));
    }
}

} // namespace
