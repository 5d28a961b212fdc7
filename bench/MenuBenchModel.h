#pragma once

// The status menu's side of the benchmarks: a connected main app that answers
// the upcoming-meetings request at once with its meetings, and an Agent state
// with 20 upload jobs whose texts are made on every call, as the Agent does.

#include "applink/AppProtocol.h"
#include "core/DisconnectedApp.h"
#include "core/UpcomingMeetings.h"
#include "platform/UserDefaults.h"
#include "statusmenu/MenuModel.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QVariantList>

#include <algorithm>
#include <vector>

namespace qv::bench {

// A main app that answers agentUpcomingMeetings: at once and ignores the rest.
class AnsweringApp final : public DisconnectedApp
{
public:
    QVariantList meetings;
    // Moves one meeting a second later before each answer, so that every
    // answer differs from the list stored before (the worst case).
    bool changesEachAnswer = false;
    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override
    {
        if (changesEachAnswer && !meetings.isEmpty()) {
            QVariantMap moved = meetings[m_answers % meetings.size()].toMap();
            moved["startDate"] = moved["startDate"].toDateTime().addSecs(1);
            meetings[m_answers % meetings.size()] = moved;
        }
        ++m_answers;
        reply(meetings);
    }

private:
    qsizetype m_answers = 0;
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
    // As the Agent stores a list from the main app.
    void updateUpcomingMeetings(const QVariantList& meetings) override
    {
        m_meetings = sortedByStartDate(meetings);
        m_defaults.setObject(kDefaultsUpcomingMeetingsKey, m_meetings);
    }
    void setUpcomingMeetings(const QVariantList& meetings) override { m_meetings = meetings; }
    void terminate() override { }

private:
    UserDefaults& m_defaults;
    AppProtocol& m_app;
    QVariantList m_meetings;
    std::vector<qint64> m_jobsTimeLeft;
};

// Meeting records starting between one hour and 60 days from now, in random
// order, with their dates as the app link decodes them (in UTC).
inline QVariantList makeMeetings(int count)
{
    QVariantList meetings;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const qint64 offset = QRandomGenerator::global()->bounded(3600, 3600 * 24 * 60);
        meetings << QVariantMap {{"id", QStringLiteral("meeting-%1").arg(i)},
            {"title", QStringLiteral("Meeting %1").arg(i)},
            {"startDate", QDateTime::fromMSecsSinceEpoch(now + offset * 1000, QTimeZone::utc())},
            {"attendees", QVariantList {"a@example.com", "b@example.com"}}};
    }
    return meetings;
}

} // namespace qv::bench
