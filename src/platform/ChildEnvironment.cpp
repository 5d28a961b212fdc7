#include "platform/ChildEnvironment.h"

#include "foundation/Settings.h"

namespace qv {

QProcessEnvironment childEnvironment(QProcessEnvironment environment)
{
    for (const QString& key : Settings::secretKeys()) {
        environment.remove(Settings::environmentName(key));
        environment.remove(Settings::environmentName(key + QStringLiteral("_file")));
    }
    return environment;
}

} // namespace qv
