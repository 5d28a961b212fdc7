#include "foundation/AppLinkSocket.h"
#include "foundation/Settings.h"
#include "foundation/SettingsInternal.h"

#include <QFileInfo>

// The settings as text: the log line of describe() and the dump of report().
namespace qv {

using namespace settingsinternal;

namespace settingsinternal {

QString shortened(const QString& text)
{
    return text.size() > kShownCharacters ? text.left(kShownCharacters) + QStringLiteral("...") : text;
}

QString quoted(const QString& value)
{
    return QLatin1Char('"') + shortened(value) + QLatin1Char('"');
}

} // namespace settingsinternal

QString Settings::originText(const QString& key) const
{
    switch (origin(key)) {
    case SettingOrigin::File:
        return QStringLiteral("file ") + m_file;
    case SettingOrigin::Environment:
        return QStringLiteral("environment ") + environmentName(key);
    case SettingOrigin::Default:
        break;
    }
    return QStringLiteral("default");
}

QString Settings::describe() const
{
    QStringList keys = m_values.keys();
    keys.sort();
    QStringList parts;
    for (const QString& key : keys) {
        const QString value = m_values.value(key);
        if (isSecretKey(key)) {
            // Set means usable: given directly or read from its file.
            parts << key + QStringLiteral("=")
                    + (secret(key).isEmpty() ? QStringLiteral("(unset)") : QStringLiteral("(set)"));
        } else if (!isKnownKey(key)) {
            // A misspelt key may well hold a secret: name it, never show it.
            parts << key + QStringLiteral("=(not a setting)");
        } else {
            parts << key + QStringLiteral("=") + value;
        }
    }
    return parts.join(QLatin1Char(' '));
}

QStringList Settings::report() const
{
    QStringList lines;
    if (!m_file.isEmpty()) {
        lines << QStringLiteral("settings file: %1%2")
                     .arg(m_file, QFileInfo::exists(m_file) ? QString() : QStringLiteral(" (there is none)"));
    }
    for (const SettingKey& k : Settings::keys()) {
        const QString key = QLatin1String(k.key);
        if (k.derived && string(key).isEmpty()) {
            // What the Agent derives from the session for an empty value.
            lines
                << QStringLiteral("%1 = \"\" (%2: %3)").arg(key, originText(key), applinksocket::path(*this));
            continue;
        }
        if (k.secret) {
            const QString fileKey = key + kFileSuffix;
            const QString from = !string(key).isEmpty() ? originText(key)
                : !string(fileKey).isEmpty()            ? QStringLiteral("the file of ") + fileKey
                                                        : QStringLiteral("default");
            lines << QStringLiteral("%1 = %2 (%3)")
                         .arg(key, secret(key).isEmpty() ? QStringLiteral("unset") : QStringLiteral("set"),
                             from);
            lines
                << QStringLiteral("%1 = %2 (%3)").arg(fileKey, quoted(string(fileKey)), originText(fileKey));
            continue;
        }
        lines << QStringLiteral("%1 = %2 (%3)").arg(key, quoted(string(key)), originText(key));
    }
    const QList<SettingProblem> found = problems();
    for (const SettingProblem& problem : found) {
        lines << (problem.error ? QStringLiteral("error: ") : QStringLiteral("warning: ")) + problem.text;
    }
    return lines;
}

} // namespace qv
