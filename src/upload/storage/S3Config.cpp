#include "upload/storage/S3Config.h"

#include "foundation/SystemLog.h"
#include "net/HttpClient.h"
#include "upload/storage/Multipart.h"

#include <algorithm>

namespace qv::storage {
namespace {

// A rate setting within its bounds; 0 (none) as it stands.
qint64 sendRateFromSettings(const Settings& settings, const char* key)
{
    const qint64 rate = settings.byteSize(QLatin1String(key));
    const qint64 bounded = rate <= 0 ? 0 : std::clamp(rate, kLeastSendRate, kMostSendRate);
    if (bounded != rate) {
        systemLog(QStringLiteral("AGENT: %1 %2 is out of bounds; %3 bytes per second are used")
                      .arg(QLatin1String(key))
                      .arg(rate)
                      .arg(bounded));
    }
    return bounded;
}

} // namespace

std::optional<SignatureVersion> signatureFromSetting(const QString& text)
{
    const QString name = text.trimmed();
    if (name.compare(QLatin1String("v4"), Qt::CaseInsensitive) == 0) {
        return SignatureVersion::V4;
    }
    if (name.isEmpty() || name.compare(QLatin1String("v2"), Qt::CaseInsensitive) == 0) {
        return SignatureVersion::V2;
    }
    return std::nullopt;
}

Addressing addressingFromSetting(const QString& text)
{
    return text.compare(QLatin1String("path"), Qt::CaseInsensitive) == 0 ? Addressing::Path
                                                                         : Addressing::VirtualHosted;
}

S3Config S3Config::fromSettings(const Settings& settings)
{
    S3Config config;
    config.credentialProcess = settings.string(QStringLiteral("s3.credential_process")).trimmed();
    if (config.credentialProcess.isEmpty()) {
        config.credentials.accessKeyId = settings.string(QStringLiteral("s3.access_key_id"));
        config.credentials.secret = settings.secret(QStringLiteral("s3.secret_access_key"));
        config.secretProblem = settings.secretProblem(QStringLiteral("s3.secret_access_key"));
    }
    config.bucket = settings.string(QStringLiteral("s3.bucket"));
    config.endpoint = settings.string(QStringLiteral("s3.endpoint"));
    config.secure = settings.boolean(QStringLiteral("s3.secure"));
    config.addressing = addressingFromSetting(settings.string(QStringLiteral("s3.addressing")));
    config.caFile = settings.string(QStringLiteral("s3.ca_file"));
    const QString signature = settings.string(QStringLiteral("s3.signature"));
    if (const auto version = signatureFromSetting(signature)) {
        config.signature = *version;
    } else {
        systemLog(QStringLiteral("AGENT: s3.signature %1 is not v2 or v4; requests are signed with v2")
                      .arg(signature.trimmed()));
        config.signature = SignatureVersion::V2;
    }
    const QString region = settings.string(QStringLiteral("s3.region")).trimmed();
    if (!region.isEmpty()) {
        config.region = region;
    }
    config.partConcurrency = int(settings.integer(QStringLiteral("s3.parts_in_flight")));
    config.multipartThreshold = settings.byteSize(QStringLiteral("s3.multipart_threshold"));
    config.partSize = settings.byteSize(QStringLiteral("s3.part_size"));
    if (config.partSize < kMinPartSize) {
        systemLog(
            QStringLiteral("AGENT: s3.part_size is below the service's minimum; parts of 5 MiB are sent"));
        config.partSize = kMinPartSize;
    }
    config.lowSpeedSeconds = int(settings.integer(QStringLiteral("s3.low_speed_seconds")));
    config.maxRate = sendRateFromSettings(settings, "s3.max_rate");
    config.maxRateInMeeting = sendRateFromSettings(settings, "s3.max_rate_in_meeting");
    return config;
}

int httpHostConnections(const Settings& settings)
{
    const qint64 items = settings.integer(QStringLiteral("s3.items_in_flight"));
    const qint64 parts = std::max<qint64>(2, settings.integer(QStringLiteral("s3.parts_in_flight")));
    return int(std::max<qint64>(kDefaultHostConnections, items * parts));
}

} // namespace qv::storage
