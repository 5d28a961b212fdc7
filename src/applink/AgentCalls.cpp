#include "applink/AgentCalls.h"

#include "wire/Protocol.h"

namespace qv {
namespace {

using Invoke = bool (*)(AgentProtocol&, const QVariantMap& arguments, QString* error);

// Reads the arguments; calls the member only when all are sound.
template<class Op, auto Member>
bool invokeOperation(AgentProtocol& agent, const QVariantMap& arguments, QString* error)
{
    static_assert(std::is_same_v<decltype(Member), wire::MemberOf<Op, AgentProtocol>>,
        "an AgentProtocol member does not take the arguments its row of the protocol table gives");
    auto values = wire::readArguments<Op>(arguments, {}, error);
    if (!values) {
        return false;
    }
    wire::invoke<Member>(agent, std::move(*values));
    return true;
}

struct Entry
{
    std::string_view selector;
    Invoke invoke;
};

#define QV_AGENT_ENTRY(name, ...)                                                                            \
    {wire::toAgent::name::selector, &invokeOperation<wire::toAgent::name, &AgentProtocol::name>},
constexpr Entry kEntries[] = {QV_APP_LINK_OPERATIONS(QV_AGENT_ENTRY, QV_WIRE_SKIP)};
#undef QV_AGENT_ENTRY

} // namespace

QStringList agentSelectors()
{
    QStringList selectors;
    for (const Entry& entry : kEntries) {
        selectors.append(wire::latin1(entry.selector));
    }
    return selectors;
}

bool dispatchAgentCall(const wire::Call& call, AgentProtocol& agent, QString* error)
{
    static const wire::SelectorIndex<Entry> index(kEntries);
    const Entry* entry = index.find(call.selector);
    if (!entry) {
        if (error) {
            *error = QStringLiteral("unknown selector \"%1\"").arg(call.selector);
        }
        return false;
    }
    QString why;
    if (!entry->invoke(agent, call.arguments, &why)) {
        if (error) {
            *error = QStringLiteral("%1: %2").arg(call.selector, why);
        }
        return false;
    }
    return true;
}

} // namespace qv
