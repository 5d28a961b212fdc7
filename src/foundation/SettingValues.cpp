#include "foundation/Settings.h"
#include "foundation/SettingsInternal.h"

#include <QRegularExpression>

#include <limits>

// The values by their type: booleans, byte sizes, bounded integers, lists.
namespace qv {

using namespace settingsinternal;

namespace settingsinternal {

std::optional<bool> parseBoolean(const QString& text)
{
    const QString v = text.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes")
        || v == QLatin1String("on")) {
        return true;
    }
    if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("no")
        || v == QLatin1String("off")) {
        return false;
    }
    return std::nullopt;
}

} // namespace settingsinternal

bool Settings::boolean(const QString& key) const
{
    // A value that is no boolean ("ture") reads as the key's default, never
    // as false: s3.secure must not turn TLS off by a typo.
    if (const std::optional<bool> value = parseBoolean(string(key))) {
        return *value;
    }
    return parseBoolean(defaultValue(key)).value_or(false);
}

qint64 parseByteSize(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*([0-9]{1,15})\\s*(?:([kmgt])(?:i?b)?|b)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return -1;
    }
    qint64 value = match.captured(1).toLongLong();
    const QString unit = match.captured(2).toLower();
    const int shift = unit == QLatin1String("k") ? 10
        : unit == QLatin1String("m")             ? 20
        : unit == QLatin1String("g")             ? 30
        : unit == QLatin1String("t")             ? 40
                                                 : 0;
    if (shift > 0 && value > (std::numeric_limits<qint64>::max() >> shift)) {
        return -1;
    }
    return value << shift;
}

qint64 Settings::byteSize(const QString& key, qint64 fallback) const
{
    const qint64 size = parseByteSize(string(key));
    return size < 0 ? fallback : size;
}

qint64 Settings::byteSize(const QString& key) const
{
    return byteSize(key, parseByteSize(defaultValue(key)));
}

qint64 Settings::integer(const QString& key) const
{
    const SettingKey* found = find(key);
    if (!found || found->type != SettingType::Integer) {
        return 0;
    }
    bool ok = false;
    const qint64 value = string(key).trimmed().toLongLong(&ok);
    if (ok && value >= found->minimum && value <= found->maximum) {
        return value;
    }
    return QString::fromLatin1(found->defaultValue).toLongLong();
}

QStringList Settings::list(const QString& key) const
{
    static const QRegularExpression separators(QStringLiteral("[,:\\s]+"));
    return string(key).split(separators, Qt::SkipEmptyParts);
}

} // namespace qv
