#include "foundation/AppLinkSocket.h"

#include "foundation/Settings.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace qv::applinksocket {

QString defaultFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        return QDir::cleanPath(runtime) + QStringLiteral("/quorvandel");
    }
    return QStringLiteral("/tmp/quorvandel-") + QString::number(static_cast<qulonglong>(::getuid()));
}

QString defaultPath()
{
    return defaultFolder() + QStringLiteral("/com.quorvandel.Agent.socket");
}

QString path(const Settings& settings)
{
    const QString configured = settings.string(QStringLiteral("applink.socket"));
    return configured.isEmpty() ? defaultPath() : QFileInfo(configured).absoluteFilePath();
}

} // namespace qv::applinksocket
