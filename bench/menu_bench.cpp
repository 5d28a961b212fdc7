// How long one validation of the status menu takes with 1,000 upcoming
// meetings and 20 upload jobs running, with a connected main app that answers
// the upcoming-meetings request at once (so each validation also sorts and
// stores the list). Printed next to peers measured in the same run.
#include "MenuBenchModel.h"
#include "foundation/SystemLog.h"
#include "platform/UserDefaults.h"
#include "statusmenu/StatusMenu.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMenu>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

using namespace qv;
using namespace qv::bench;

// Median milliseconds of one call over a number of runs.
double medianMs(int runs, const std::function<void()>& body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        body();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qv::setSystemLogSink([](const QString&) {});
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath("defaults.plist"));
    AnsweringApp app;
    app.meetings = makeMeetings(1000);
    BenchModel model(defaults, app);
    StatusMenu menu(model, defaults, QString());
    QMenu* notInMeeting = menu.currentMenu();

    const int runs = 41;
    const double validation = medianMs(runs, [&] {
        menu.validateMenu(notInMeeting);
        menu.validateMenu(menu.settingsMenu());
    });

    // Peers: what the same work costs without the menu around it.
    const double sortAndStore = medianMs(
        runs, [&] { defaults.setObject(kDefaultsUpcomingMeetingsKey, sortedByStartDate(app.meetings)); });
    QMenu bare;
    for (int i = 0; i < 7; ++i) {
        bare.addAction(QStringLiteral("Item %1").arg(i));
    }
    const double bareRetitle = medianMs(runs, [&] {
        int i = 0;
        for (QAction* action : bare.actions()) {
            action->setText(
                QStringLiteral("Item %1 %2").arg(i++).arg(QRandomGenerator::global()->generate()));
            action->setEnabled(true);
        }
    });
    app.meetings.clear();
    model.setUpcomingMeetings({});
    const double validationEmpty = medianMs(runs, [&] {
        menu.validateMenu(notInMeeting);
        menu.validateMenu(menu.settingsMenu());
    });

    std::printf("menu validation, 1000 meetings, 20 jobs (reply sorted + stored): %8.3f ms\n", validation);
    std::printf("peer: sort + store 1000 meetings in the user defaults:           %8.3f ms  ratio %.2f\n",
        sortAndStore, validation / sortAndStore);
    std::printf("peer: retitle + enable 7 items of a bare QMenu:                  %8.3f ms  ratio %.1f\n",
        bareRetitle, validation / bareRetitle);
    std::printf(
        "menu validation, no meetings, 20 jobs:                           %8.3f ms\n", validationEmpty);
    return 0;
}
