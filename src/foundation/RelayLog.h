#pragma once

#include <QString>

#include <functional>

// The relay log channel: messages that go to the main app's
// agentLog:debug:error: while it is connected and are dropped otherwise.
// Subsystems get a RelayLog from the Agent and never learn whether a main app
// is there; the Agent points it at the app link.
namespace qv {

class RelayLog
{
public:
    using Sink = std::function<void(const QString& message, bool debug, bool error)>;

    RelayLog() = default;
    explicit RelayLog(Sink sink)
        : m_sink(std::move(sink))
    { }

    void operator()(const QString& message, bool debug = false, bool error = false) const
    {
        if (m_sink) {
            m_sink(message, debug, error);
        }
    }

private:
    Sink m_sink;
};

} // namespace qv
