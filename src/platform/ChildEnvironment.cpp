#include "platform/ChildEnvironment.h"

#include "foundation/Settings.h"

namespace qv {

QProcessEnvironment childEnvironment(QProcessEnvironment environment)
{
    for (const SettingKey& setting : Settings::keys()) {
        if (setting.secret) {
            const QString key = QLatin1String(setting.key);
            environment.remove(Settings::environmentName(key));
            environment.remove(Settings::environmentName(key + QStringLiteral("_file")));
        }
    }
    return environment;
}

} // namespace qv
