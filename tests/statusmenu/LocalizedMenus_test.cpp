// The menus follow the user's locale. The locale is read once per process, so
// each case runs this program again with its environment; the child builds
// every menu with the translations installed as the Agent installs them and
// prints each title.
#include "MenuTestModel.h"
#include "foundation/Localization.h"
#include "helpers/StatusTexts.h"
#include "statusmenu/StatusMenu.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QMenu>
#include <QProcess>

#include <cstdio>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

constexpr const char* kChildVariable = "QV_PRINT_MENU_TITLES";

void collectTitles(QMenu* menu, QStringList& titles)
{
    for (QAction* item : menu->actions()) {
        if (!item->text().isEmpty()) {
            titles << item->text();
        }
        if (item->menu()) {
            collectTitles(item->menu(), titles);
        }
    }
}

TEST(LocalizedMenusChild, PrintsEveryMenuTitle)
{
    if (!qEnvironmentVariableIsSet(kChildVariable)) {
        GTEST_SKIP() << "runs as the child of LocalizedMenus";
    }
    ScratchHome home;
    const bool installed = installTranslations();
    UserDefaults defaults(home.file("defaults.plist"));
    MenuTestModel model(defaults);
    model.storage = status::storageString(qint64(1610612736), qint64(5368709120));
    model.uploading = true;
    model.timeLeft = status::uploadTimeLeftString(1800);
    model.agendaTimes = true;
    model.notifications = true;
    StatusMenu menu(model, defaults, QString());
    QStringList titles;
    for (const auto& [loggedIn, inMeeting] : {std::pair {false, false}, {true, true}, {true, false}}) {
        model.loggedIn = loggedIn;
        model.inMeeting = inMeeting;
        QMenu* current = menu.currentMenu();
        menu.validateMenu(current);
        menu.validateMenu(menu.settingsMenu());
        collectTitles(current, titles);
    }
    std::printf("translated:%d\n", installed ? 1 : 0);
    for (const QString& title : titles) {
        std::printf("title:%s\n", title.toUtf8().constData());
    }
}

QStringList titlesUnder(const QStringList& environment, bool* translated)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        env.remove(QLatin1String(name));
    }
    for (const QString& setting : environment) {
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    }
    env.insert(QLatin1String(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=LocalizedMenusChild.PrintsEveryMenuTitle")});
    EXPECT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    QStringList titles;
    for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("title:"))) {
            titles << line.mid(6);
        } else if (line.startsWith(QLatin1String("translated:"))) {
            *translated = line.endsWith(QLatin1Char('1'));
        }
    }
    return titles;
}

TEST(LocalizedMenus, FollowTheUsersLocale)
{
    const QStringList english {"Create New Meeting", "Help Center", "Quit Quorvandel",
        "Meeting Tools:", "Action Item", "Screen Comment", "Notepad", "End Meeting", "Open", "Start",
        "30% of 5GB used", "Uploading Files - 30 minutes left"};
    const QStringList german {"Neues Meeting erstellen", "Hilfe-Center", "Quorvandel beenden",
        "Meeting-Werkzeuge:", "Aufgabe", "Bildschirmkommentar", "Notizblock", "Meeting beenden", "Öffnen",
        "Starten", "30 % von 5 GB belegt", "Dateien werden hochgeladen – noch 30 Minuten"};
    const struct
    {
        QStringList environment;
        bool inGerman;
    } cases[] = {
        {{"LANG=de_DE.UTF-8"}, true},
        {{"LANG=C"}, false},
        {{}, false},
        {{"LANG=en_US.UTF-8", "LC_MESSAGES=de_DE.UTF-8"}, true},
        {{"LANG=de_DE.UTF-8", "LC_ALL=C"}, false},
        {{"LANG=de_AT.UTF-8"}, true},
        {{"LANG=fr_FR.UTF-8"}, false},
    };
    for (const auto& c : cases) {
        bool translated = false;
        const QStringList titles = titlesUnder(c.environment, &translated);
        const QString label = c.environment.join(QLatin1Char(' '));
        EXPECT_EQ(translated, c.inGerman) << label.toStdString();
        for (const QString& title : c.inGerman ? german : english) {
            EXPECT_TRUE(titles.contains(title)) << label.toStdString() << ": no \"" << title.toStdString()
                                                << "\" in " << titles.join(" | ").toStdString();
        }
        for (const QString& title : c.inGerman ? english : german) {
            EXPECT_FALSE(titles.contains(title)) << label.toStdString() << ": " << title.toStdString();
        }
    }
}

} // namespace
