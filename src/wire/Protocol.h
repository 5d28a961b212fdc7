#pragma once

#include "wire/Operation.h"

#include <string_view>

// The app link's operations, both directions, in the order each protocol
// declares them. This table is the only place that spells the protocol: the
// Agent's dispatch of the main app's calls, the Agent's proxy of the main app,
// and the client library's decoder and senders are made from it, and each of
// them checks at compile time that its members take exactly the arguments a
// row gives.
//
// A row is DIRECTION(member, selector, argument kinds in label order...):
//   TO_AGENT  the main app calls the Agent (AgentProtocol, AppLinkClient's senders)
//   TO_APP    the Agent calls the main app (AppProtocol, AppLinkHandler)
// Arguments are keyed by the selector's labels, the texts before each colon.
// Kinds (Operation.h): Boolean, Integer, Text, Dictionary, Records (a list of
// dictionaries), Optional<K> (none is an absent key), AnswerWith<K> (no
// argument: the call awaits a reply whose value is K).
//
// Every call is one-way except agentUpcomingMeetings:, which awaits a reply.
// requestAgentStatus and agentStatus: are this Agent's own: the main app (or
// agentctl status) asks, and the Agent answers with one agentStatus: to the
// connection that asked.
//
// To expand the table, pass one macro per direction; QV_WIRE_SKIP drops a
// direction:
//   #define ENTRY(member, selector, ...) ...
//   QV_APP_LINK_OPERATIONS(ENTRY, QV_WIRE_SKIP)

// clang-format off
#define QV_APP_LINK_OPERATIONS(TO_AGENT, TO_APP)                                                     \
    TO_AGENT(handshake,                "handshake")                                                 \
    TO_AGENT(setInMeeting,             "setInMeeting:",                        Boolean)             \
    TO_AGENT(updateUpcomingMeetings,   "updateUpcomingMeetings:",              Records)             \
    TO_AGENT(setNextAgendaPoint,       "setNextAgendaPoint:",                  Optional<Dictionary>) \
    TO_AGENT(setHasAgendaTimes,        "setHasAgendaTimes:usesNotifications:", Boolean, Boolean)    \
    TO_AGENT(uploadContent,            "uploadContent:forUserID:meetingID:",   Records, Text, Text) \
    TO_AGENT(cancelUploadForMeetingID, "cancelUploadForMeetingID:",            Text)                \
    TO_AGENT(terminateWhenPossible,    "terminateWhenPossible")                                     \
    TO_AGENT(setIsLoggedIn,            "setIsLoggedIn:",                       Boolean)             \
    TO_AGENT(setUserStorageUsage,      "setUserStorageUsage:limit:",           Integer, Integer)    \
    TO_AGENT(identifyUser,             "identifyUser:withTraits:",             Text, Dictionary)    \
    TO_AGENT(trackEvent,               "trackEvent:user:properties:",          Text, Optional<Text>, Dictionary) \
    TO_AGENT(agentLog,                 "agentLog:debug:error:",                Text, Boolean, Boolean) \
    TO_AGENT(requestAgentStatus,       "requestAgentStatus")                                        \
                                                                                                    \
    TO_APP(actionItem,                 "actionItem")                                                \
    TO_APP(screenNote,                 "screenNote")                                                \
    TO_APP(notes,                      "notes")                                                     \
    TO_APP(startNextAgendaPoint,       "startNextAgendaPoint")                                      \
    TO_APP(stopMeeting,                "stopMeeting")                                               \
    TO_APP(readyForAppUploads,         "readyForAppUploads")                                        \
    TO_APP(openMeetingWithID,          "openMeetingWithID:",                   Text)                \
    TO_APP(startMeetingWithID,         "startMeetingWithID:",                  Text)                \
    TO_APP(createNewMeeting,           "createNewMeeting")                                          \
    TO_APP(agentUpcomingMeetings,      "agentUpcomingMeetings:",               AnswerWith<Records>) \
    TO_APP(uploadSucceeded,            "uploadSucceeded:",                     Dictionary)          \
    TO_APP(uploadFailed,               "uploadFailed:",                        Dictionary)          \
    TO_APP(uploadCancelled,            "uploadCancelled:",                     Dictionary)          \
    TO_APP(disableUpdatesCheck,        "disableUpdatesCheck:",                 Boolean)             \
    TO_APP(agentCanTerminate,          "agentCanTerminate:",                   Boolean)             \
    TO_APP(quit,                       "quit")                                                      \
    TO_APP(agentLog,                   "agentLog:debug:error:",                Text, Boolean, Boolean) \
    TO_APP(agentStatus,                "agentStatus:",                         Dictionary)
// clang-format on

#define QV_WIRE_SKIP(...)

// The descriptor of each row: wire::toAgent::setInMeeting, wire::toApp::quit, ...
#define QV_WIRE_DESCRIBE(direction, name, text, ...)                                                         \
    struct name : Operation<direction __VA_OPT__(, ) __VA_ARGS__>                                            \
    {                                                                                                        \
        static constexpr std::string_view selector = text;                                                   \
    };                                                                                                       \
    static_assert(isSound<name>(), "the selector of " #name " needs one label per argument");
#define QV_WIRE_DESCRIBE_TO_AGENT(...) QV_WIRE_DESCRIBE(Direction::ToAgent, __VA_ARGS__)
#define QV_WIRE_DESCRIBE_TO_APP(...) QV_WIRE_DESCRIBE(Direction::ToApp, __VA_ARGS__)

namespace qv::wire {

namespace toAgent {
QV_APP_LINK_OPERATIONS(QV_WIRE_DESCRIBE_TO_AGENT, QV_WIRE_SKIP)
} // namespace toAgent

namespace toApp {
QV_APP_LINK_OPERATIONS(QV_WIRE_SKIP, QV_WIRE_DESCRIBE_TO_APP)
} // namespace toApp

#define QV_WIRE_INFO_TO_AGENT(name, ...) describe<toAgent::name>(),
#define QV_WIRE_INFO_TO_APP(name, ...) describe<toApp::name>(),
// Every row, in table order.
inline constexpr OperationInfo kOperations[]
    = {QV_APP_LINK_OPERATIONS(QV_WIRE_INFO_TO_AGENT, QV_WIRE_INFO_TO_APP)};
#undef QV_WIRE_INFO_TO_AGENT
#undef QV_WIRE_INFO_TO_APP

namespace detail {

constexpr bool selectorsAreUnique()
{
    for (const OperationInfo& a : kOperations) {
        for (const OperationInfo& b : kOperations) {
            if (&a != &b && a.direction == b.direction && a.selector == b.selector) {
                return false;
            }
        }
    }
    return true;
}
static_assert(selectorsAreUnique(), "two rows of one direction share a selector");

} // namespace detail

} // namespace qv::wire

#undef QV_WIRE_DESCRIBE_TO_AGENT
#undef QV_WIRE_DESCRIBE_TO_APP
#undef QV_WIRE_DESCRIBE
