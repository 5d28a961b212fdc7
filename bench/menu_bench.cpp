// How long one validation of the status menu takes with 1,000 upcoming
// meetings and 20 upload jobs running, with a connected main app that answers
// the upcoming-meetings request at once (so each validation also sorts and
// stores the list). Printed next to peers measured in the same run.
#include "applink/AppProtocol.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "statusmenu/MenuModel.h"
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

bool byStart(const QVariant& a, const QVariant& b)
{
    return a.toMap().value("startDate").toDateTime() < b.toMap().value("startDate").toDateTime();
}

class AnsweringApp final : public AppProtocol
{
public:
    QVariantList meetings;
    void actionItem() override { }
    void screenNote() override { }
    void notes() override { }
    void startNextAgendaPoint() override { }
    void stopMeeting() override { }
    void readyForAppUploads() override { }
    void openMeetingWithID(const QString&) override { }
    void startMeetingWithID(const QString&) override { }
    void createNewMeeting() override { }
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override { reply(meetings); }
    void uploadSucceeded(const QVariantMap&) override { }
    void uploadFailed(const QVariantMap&) override { }
    void uploadCancelled(const QVariantMap&) override { }
    void disableUpdatesCheck(bool) override { }
    void agentCanTerminate(bool) override { }
    void quit() override { }
    void agentLog(const QString&, bool, bool) override { }
};

// The Agent's side: 20 jobs, each with its own time left; the texts are made
// from them on every call, as the Agent does.
class BenchModel final : public MenuModel
{
public:
    BenchModel(UserDefaults& defaults, AppProtocol& app)
        : m_defaults(defaults)
        , m_app(app)
    {
        for (int i = 0; i < 20; ++i) {
            m_jobsTimeLeft.push_back(600 + 37 * i);
        }
    }
    bool isLoggedIn() const override { return true; }
    bool isInMeeting() const override { return false; }
    bool hasAgendaTimes() const override { return false; }
    bool usesNotifications() const override { return false; }
    std::optional<QVariantMap> nextAgendaPoint() const override { return std::nullopt; }
    QVariantList upcomingMeetings() const override { return m_meetings; }
    QString storageString() const override { return QStringLiteral("%1% of 5GB used").arg(30); }
    bool isUploading() const override { return !m_jobsTimeLeft.empty(); }
    QString uploadTimeLeftString() const override
    {
        const qint64 longest = *std::max_element(m_jobsTimeLeft.begin(), m_jobsTimeLeft.end());
        return QStringLiteral("%1 minutes left").arg(longest / 60);
    }
    QString nextMeetingTimeStringFromNow() const override
    {
        const qint64 seconds
            = QDateTime::currentDateTime().secsTo(m_meetings.first().toMap().value("startDate").toDateTime());
        return QStringLiteral("%1h %2m").arg(seconds / 3600).arg(seconds % 3600 / 60);
    }
    AppProtocol* connectedApp() const override { return &m_app; }
    void setPostLaunchAppAction(MenuCommand) override { }
    void updateUpcomingMeetings(const QVariantList& meetings) override
    {
        QVariantList sorted = meetings;
        std::stable_sort(sorted.begin(), sorted.end(), byStart);
        m_meetings = sorted;
        m_defaults.setObject(kDefaultsUpcomingMeetingsKey, sorted);
    }
    void setUpcomingMeetings(const QVariantList& meetings) override { m_meetings = meetings; }
    void terminate() override { }

private:
    UserDefaults& m_defaults;
    AppProtocol& m_app;
    QVariantList m_meetings;
    std::vector<qint64> m_jobsTimeLeft;
};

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
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < 1000; ++i) {
        const qint64 offset = QRandomGenerator::global()->bounded(3600, 3600 * 24 * 60);
        app.meetings << QVariantMap {{"id", QStringLiteral("meeting-%1").arg(i)},
            {"title", QStringLiteral("Meeting %1").arg(i)}, {"startDate", now.addSecs(offset)},
            {"attendees", QVariantList {"a@example.com", "b@example.com"}}};
    }
    BenchModel model(defaults, app);
    StatusMenu menu(model, defaults, QString());
    QMenu* notInMeeting = menu.currentMenu();

    const int runs = 41;
    const double validation = medianMs(runs, [&] {
        menu.validateMenu(notInMeeting);
        menu.validateMenu(menu.settingsMenu());
    });

    // Peers: what the same work costs without the menu around it.
    const double sortAndStore = medianMs(runs, [&] {
        QVariantList sorted = app.meetings;
        std::stable_sort(sorted.begin(), sorted.end(), byStart);
        defaults.setObject(kDefaultsUpcomingMeetingsKey, sorted);
    });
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
