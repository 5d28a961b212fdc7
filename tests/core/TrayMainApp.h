#pragma once

// The main app of the tray tests: drives the real Agent with the client
// library, answers the menu's upcoming-meetings requests when the test says
// so and keeps the relay log.
#include "AppLinkClient.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QStringList>
#include <QVariantList>

#include <vector>

namespace qv::test {

class TrayMainApp final : public AppLinkHandler
{
public:
    QVariantList meetings;
    std::vector<UpcomingMeetingsReply> pendingReplies;
    QStringList relayLog;

    void agentUpcomingMeetings(UpcomingMeetingsReply reply) override
    {
        pendingReplies.push_back(std::move(reply));
    }
    void agentLog(const QString& message, bool, bool) override { relayLog << message; }

    void answerMeetingRequests()
    {
        for (const UpcomingMeetingsReply& reply : pendingReplies) {
            reply(meetings);
        }
        pendingReplies.clear();
    }

    // Waits until the Agent has applied every call sent before: it answers a
    // handshake with a relay-log line, and the link keeps the order.
    bool sync(AppLinkClient& client)
    {
        const qsizetype before = relayLog.size();
        if (!client.handshake()) {
            return false;
        }
        return waitFor([&] { return relayLog.mid(before).contains("AGENT: -[QAgent handshake]"); }, 20000);
    }
};

inline QVariantMap meetingFromNow(const QString& id, const QString& title, qint64 secondsFromNow)
{
    return {
        {"id", id}, {"title", title}, {"startDate", QDateTime::currentDateTime().addSecs(secondsFromNow)}};
}

} // namespace qv::test
