#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace qv {
class AppLinkClient;
}

// What the commands of agentctl's table (Commands.h) are given, and the ways
// they reach the Agent with it.
namespace qv::agentctl {

struct Context
{
    QString socketPath; // empty: the default
    QStringList arguments; // the subcommand's own arguments
    int acceptTimeoutMs = 5000;
    // Inside `session`: the one connection every command uses.
    AppLinkClient* session = nullptr;
};

// Connects and waits until the Agent accepted this process.
bool connectAccepted(AppLinkClient& client, const Context& context);

// Connects, makes one call and makes sure it left before the link is closed
// (in a session: makes the call on the session's connection).
int callOnce(const Context& context, const std::function<bool(AppLinkClient&)>& call);

// Takes every FLAG out of the arguments: whether there was one.
bool takeFlag(QStringList& arguments, const char* flag);

// Says what is wrong with the command line: the usage error's exit status.
int usage(const char* message);

} // namespace qv::agentctl
