#include "CommandContext.h"

#include "AppLinkClient.h"
#include "Output.h"

namespace qv::agentctl {

bool connectAccepted(AppLinkClient& client, const Context& context)
{
    if (!client.connectToAgent(context.socketPath) || !client.waitForAccepted(context.acceptTimeoutMs)) {
        printError(client.errorString());
        return false;
    }
    return true;
}

int callOnce(const Context& context, const std::function<bool(AppLinkClient&)>& call)
{
    if (context.session) {
        if (!call(*context.session) || !context.session->flush()) {
            printError(context.session->errorString());
            return kFailure;
        }
        return 0;
    }
    AppLinkClient client;
    if (!connectAccepted(client, context)) {
        return kFailure;
    }
    if (!call(client) || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    client.disconnectFromAgent();
    return 0;
}

bool takeFlag(QStringList& arguments, const char* flag)
{
    return arguments.removeAll(QLatin1String(flag)) > 0;
}

int usage(const char* message)
{
    printError(QLatin1String(message) + QStringLiteral(" (see --help)"));
    return kUsageError;
}

} // namespace qv::agentctl
