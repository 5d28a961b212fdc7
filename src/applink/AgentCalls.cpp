#include "applink/AgentCalls.h"

#include <QHash>

namespace qv {
namespace {

using wire::ArgumentReader;
using Invoke = void (*)(AgentProtocol&, ArgumentReader&);

struct Entry
{
    const char* selector;
    Invoke invoke; // reads the arguments; calls the member only when all are sound
};

// clang-format off
const Entry kEntries[] = {
    {"handshake", [](AgentProtocol& a, ArgumentReader&) { a.handshake(); }},
    {"setInMeeting:", [](AgentProtocol& a, ArgumentReader& r) {
        const bool inMeeting = r.boolean("setInMeeting");
        if (r.ok()) a.setInMeeting(inMeeting);
    }},
    {"updateUpcomingMeetings:", [](AgentProtocol& a, ArgumentReader& r) {
        const QVariantList meetings = r.listOfDictionaries("updateUpcomingMeetings");
        if (r.ok()) a.updateUpcomingMeetings(meetings);
    }},
    {"setNextAgendaPoint:", [](AgentProtocol& a, ArgumentReader& r) {
        const std::optional<QVariantMap> point = r.optionalDictionary("setNextAgendaPoint");
        if (r.ok()) a.setNextAgendaPoint(point);
    }},
    {"setHasAgendaTimes:usesNotifications:", [](AgentProtocol& a, ArgumentReader& r) {
        const bool times = r.boolean("setHasAgendaTimes");
        const bool notifications = r.boolean("usesNotifications");
        if (r.ok()) a.setHasAgendaTimes(times, notifications);
    }},
    {"uploadContent:forUserID:meetingID:", [](AgentProtocol& a, ArgumentReader& r) {
        const QVariantList content = r.listOfDictionaries("uploadContent");
        const QString userID = r.text("forUserID");
        const QString meetingID = r.text("meetingID");
        if (r.ok()) a.uploadContent(content, userID, meetingID);
    }},
    {"cancelUploadForMeetingID:", [](AgentProtocol& a, ArgumentReader& r) {
        const QString meetingID = r.text("cancelUploadForMeetingID");
        if (r.ok()) a.cancelUploadForMeetingID(meetingID);
    }},
    {"terminateWhenPossible", [](AgentProtocol& a, ArgumentReader&) { a.terminateWhenPossible(); }},
    {"setIsLoggedIn:", [](AgentProtocol& a, ArgumentReader& r) {
        const bool loggedIn = r.boolean("setIsLoggedIn");
        if (r.ok()) a.setIsLoggedIn(loggedIn);
    }},
    {"setUserStorageUsage:limit:", [](AgentProtocol& a, ArgumentReader& r) {
        const qint64 usage = r.integer("setUserStorageUsage");
        const qint64 limit = r.integer("limit");
        if (r.ok()) a.setUserStorageUsage(usage, limit);
    }},
    {"identifyUser:withTraits:", [](AgentProtocol& a, ArgumentReader& r) {
        const QString user = r.text("identifyUser");
        const QVariantMap traits = r.dictionary("withTraits");
        if (r.ok()) a.identifyUser(user, traits);
    }},
    {"trackEvent:user:properties:", [](AgentProtocol& a, ArgumentReader& r) {
        const QString event = r.text("trackEvent");
        const std::optional<QString> user = r.optionalText("user");
        const QVariantMap properties = r.dictionary("properties");
        if (r.ok()) a.trackEvent(event, user, properties);
    }},
    {"agentLog:debug:error:", [](AgentProtocol& a, ArgumentReader& r) {
        const QString message = r.text("agentLog");
        const bool debug = r.boolean("debug");
        const bool error = r.boolean("error");
        if (r.ok()) a.agentLog(message, debug, error);
    }},
};
// clang-format on

const QHash<QString, Invoke>& table()
{
    static const QHash<QString, Invoke> entries = [] {
        QHash<QString, Invoke> map;
        for (const Entry& entry : kEntries) {
            map.insert(QLatin1String(entry.selector), entry.invoke);
        }
        return map;
    }();
    return entries;
}

} // namespace

QStringList agentSelectors()
{
    QStringList selectors;
    for (const Entry& entry : kEntries) {
        selectors.append(QLatin1String(entry.selector));
    }
    return selectors;
}

bool dispatchAgentCall(const wire::Call& call, AgentProtocol& agent, QString* error)
{
    const auto it = table().constFind(call.selector);
    if (it == table().cend()) {
        if (error) {
            *error = QStringLiteral("unknown selector \"%1\"").arg(call.selector);
        }
        return false;
    }
    ArgumentReader reader(call.arguments);
    (*it)(agent, reader);
    if (!reader.ok()) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(call.selector, reader.error());
        }
        return false;
    }
    return true;
}

} // namespace qv
