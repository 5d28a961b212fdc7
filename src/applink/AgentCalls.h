#pragma once

#include "applink/AgentProtocol.h"
#include "wire/Message.h"

#include <QString>
#include <QStringList>

// Turns a call that arrived on the app link into the AgentProtocol member it
// names, after checking that every argument is there with its type.
namespace qv {

// Every selector of AgentProtocol, in the protocol's order.
QStringList agentSelectors();

// Calls the member the call names. False, with the reason, for an unknown
// selector or a missing or wrongly typed argument; the agent is not called then.
bool dispatchAgentCall(const wire::Call& call, AgentProtocol& agent, QString* error);

} // namespace qv
