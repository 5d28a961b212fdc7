#include "foundation/Settings.h"
#include "foundation/SettingsInternal.h"

#include <algorithm>

// The table of the settings: every key with its type and default, the rules
// of the Text keys, the lists of keys checked with more care, and the
// lookups in them.
namespace qv {

using namespace settingsinternal;

namespace {

using T = SettingType;

// clang-format off
constexpr SettingKey kKeys[] {
    {"s3.access_key_id", T::Text, ""},
    {"s3.secret_access_key", T::Text, "", true},
    {"s3.credential_process", T::Text, ""},
    {"s3.bucket", T::Text, "quorvandel"},
    {"s3.endpoint", T::Text, "s3.amazonaws.com"},
    {"s3.secure", T::Boolean, "true"},
    {"s3.addressing", T::Text, "virtual"},
    {"s3.signature", T::Text, "v2"},
    {"s3.region", T::Text, "us-east-1"},
    {"s3.multipart_threshold", T::ByteSize, "64MiB"},
    {"s3.part_size", T::ByteSize, "16MiB"},
    {"s3.parts_in_flight", T::Integer, "8", false, false, 1, 32},
    {"s3.items_in_flight", T::Integer, "4", false, false, 1, 16},
    {"s3.ca_file", T::Path, ""},
    {"s3.max_rate", T::ByteSize, "0"},
    {"s3.max_rate_in_meeting", T::ByteSize, "0"},
    {"s3.low_speed_seconds", T::Integer, "60", false, false, 1, 3600},
    {"upload.retry_delay_ms", T::Text, "45000"},
    {"analytics.write_key", T::Text, "", true},
    {"analytics.base_url", T::Text, "https://api.segment.io"},
    {"lookup.dig", T::Path, "/usr/bin/dig"},
    {"lookup.resolver", T::Text, "resolver1.opendns.com"},
    {"lookup.special_name", T::Text, "myip.opendns.com"},
    {"lookup.geolocation_host", T::Text, "ipinfo.io"},
    {"lookup.ca_file", T::Path, ""},
    {"app.main_app_command", T::Text, "quorvandel"},
    {"app.application_group", T::Text, "com.quorvandel"},
    {"applink.socket", T::Path, "", false, true},
    {"applink.allowed_executables", T::List, ""},
    {"appearance.mode", T::Text, "auto"},
    {"network.reachability", T::Text, "auto"},
    {"log.level", T::Text, "info"},
};
// clang-format on

// clang-format off
constexpr SettingRule kRules[] {
    {"s3.addressing", "virtual|path"},
    {"s3.signature", "v2|v4"},
    {"upload.retry_delay_ms", nullptr, 1, 3600 * 1000},
    {"appearance.mode", "auto|light|dark"},
    {"network.reachability", "auto|reachable|unreachable"},
    {"log.level", "error|warning|info|debug"},
};
// clang-format on

// Settings whose bad value would weaken the connection's security: such a
// value keeps the Agent from starting. The secrets are checked on their own.
constexpr const char* kSecuritySettings[] {"s3.secure", "s3.ca_file", "lookup.ca_file"};
// Files a setting names that must be readable when it is set.
constexpr const char* kRequiredFiles[] {"s3.ca_file", "lookup.ca_file"};

// QUORVANDEL_ variables that are no setting.
constexpr const char* kOtherVariables[] {"QUORVANDEL_AGENT_CONFIG", "QUORVANDEL_DEBUG_POST_LAUNCH_ACTION"};

} // namespace

namespace settingsinternal {

const SettingKey* find(const QString& key)
{
    const auto* found = std::find_if(
        std::begin(kKeys), std::end(kKeys), [&](const SettingKey& k) { return key == QLatin1String(k.key); });
    return found == std::end(kKeys) ? nullptr : found;
}

const SettingRule* findRule(const QString& key)
{
    const auto* found = std::find_if(std::begin(kRules), std::end(kRules),
        [&](const SettingRule& r) { return key == QLatin1String(r.key); });
    return found == std::end(kRules) ? nullptr : found;
}

bool listed(const QString& key, std::span<const char* const> names)
{
    return std::any_of(
        names.begin(), names.end(), [&](const char* name) { return key == QLatin1String(name); });
}

std::span<const char* const> securitySettings()
{
    return kSecuritySettings;
}

std::span<const char* const> requiredFiles()
{
    return kRequiredFiles;
}

std::span<const char* const> otherVariables()
{
    return kOtherVariables;
}

} // namespace settingsinternal

std::span<const SettingKey> Settings::keys()
{
    return kKeys;
}

QString Settings::defaultValue(const QString& key)
{
    const SettingKey* found = find(key);
    return found ? QString::fromLatin1(found->defaultValue) : QString();
}

bool Settings::isSecretKey(const QString& key)
{
    const SettingKey* found = find(key);
    return found && found->secret;
}

bool Settings::isKnownKey(const QString& key)
{
    if (find(key)) {
        return true;
    }
    return key.endsWith(kFileSuffix) && isSecretKey(key.chopped(kFileSuffix.size()));
}

QString Settings::environmentName(const QString& key)
{
    QString name = key.toUpper();
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("QUORVANDEL_") + name;
}

} // namespace qv
