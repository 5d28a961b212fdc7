#include "CommandContext.h"
#include "Commands.h"
#include "Output.h"
#include "foundation/Settings.h"

#include <algorithm>
#include <cstdio>

namespace qv::agentctl {

// The settings dump: what an Agent started from this environment reads.
int runConfig(Context& c)
{
    if (!c.arguments.isEmpty()) {
        return usage("config takes no arguments");
    }
    const qv::Settings settings = qv::Settings::load();
    const QStringList lines = settings.report();
    for (const QString& line : lines) {
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    const QList<qv::SettingProblem> problems = settings.problems();
    return std::any_of(
               problems.cbegin(), problems.cend(), [](const qv::SettingProblem& p) { return p.error; })
        ? kFailure
        : 0;
}

} // namespace qv::agentctl
