#pragma once

#include "foundation/Settings.h"
#include "upload/storage/Credentials.h"

#include <QList>
#include <QString>

#include <optional>

// The storage client's settings: the s3.* keys of the Agent's settings read
// into one S3Config, within their bounds.
namespace qv::storage {

enum class Addressing {
    VirtualHosted, // https://bucket.endpoint/key
    Path, // https://endpoint/bucket/key, for S3-compatible servers
};

enum class SignatureVersion {
    V2, // "AWS key:signature", for buckets and regions that still accept it
    V4, // "AWS4-HMAC-SHA256 ...", for every bucket
};

// The s3.signature and s3.addressing texts; none for a text that names neither.
std::optional<SignatureVersion> signatureFromSetting(const QString& text);
Addressing addressingFromSetting(const QString& text);

// The client's settings (s3.* in the Agent's settings); the members start
// with the settings' defaults.
struct S3Config
{
    // With an access key ID but no secret, no request is sent at all: each
    // fails at once with kUserAuthenticationRequired and a description that
    // says why (secretProblem when set), never unsigned.
    Credentials credentials;
    // Why the secret is not set (Settings::secretProblem); empty when it is.
    QString secretProblem;
    // s3.credential_process: the command that hands out short-lived keys
    // (CredentialProcess.h); when set, it alone gives the keys, credentials
    // are not used and requests wait for its first run.
    QString credentialProcess;
    int credentialTimeLimitMs = 30 * 1000;
    // A plain AccessDenied of keys from the credential process at least this
    // old is taken for keys that expired, and the process runs again.
    qint64 credentialDeniedAfterMs = 60 * 1000;
    SignatureVersion signature = signatureFromSetting(Settings::defaultValue(QStringLiteral("s3.signature")))
                                     .value_or(SignatureVersion::V2);
    // The bucket's region, part of every version 4 signature.
    QString region = Settings::defaultValue(QStringLiteral("s3.region"));
    QString bucket = Settings::defaultValue(QStringLiteral("s3.bucket"));
    // Host name of the bucket's regional endpoint, optionally with ":port".
    QString endpoint = Settings::defaultValue(QStringLiteral("s3.endpoint"));
    bool secure = Settings::defaults().boolean(QStringLiteral("s3.secure"));
    Addressing addressing = addressingFromSetting(Settings::defaultValue(QStringLiteral("s3.addressing")));
    // A CA bundle for a private endpoint; certificates and host names are always checked.
    QString caFile;
    // Slow peers (s3.low_speed_seconds): a request that moves fewer than
    // kLowSpeedBytesPerSecond a second over this long fails (time-out, -1001),
    // as does one that takes longer than kRequestDeadlineSeconds plus a second
    // for every kLowSpeedBytesPerSecond bytes of its body. The time a body
    // waits for the upper rate (maxRate) is not counted.
    int lowSpeedSeconds = int(Settings::defaults().integer(QStringLiteral("s3.low_speed_seconds")));

    // Files larger than this go up in parts of partSize bytes (at least 5 MiB),
    // partConcurrency of them at a time (s3.parts_in_flight), each on a
    // connection of its own (see httpHostConnections).
    qint64 multipartThreshold = Settings::defaults().byteSize(QStringLiteral("s3.multipart_threshold"));
    qint64 partSize = Settings::defaults().byteSize(QStringLiteral("s3.part_size"));
    int partConcurrency = int(Settings::defaults().integer(QStringLiteral("s3.parts_in_flight")));
    // Upper rates of the bytes the client sends, for all its uploads together,
    // in bytes per second (0: none): maxRate, and maxRateInMeeting while the
    // main app reports a meeting (0 there: maxRate then too). See
    // S3Client::setInMeeting().
    qint64 maxRate = 0;
    qint64 maxRateInMeeting = 0;

    // A part that fails is sent again after each of these delays in turn;
    // when the last retry fails too, the upload fails.
    QList<int> partRetryDelaysMs {1000, 4000, 10000};

    static S3Config fromSettings(const Settings& settings);
};

// The bounds of s3.max_rate and s3.max_rate_in_meeting, in bytes per second:
// a rate below the least is raised to it, one above the most lowered to it.
inline constexpr qint64 kLeastSendRate = 16 * 1024;
inline constexpr qint64 kMostSendRate = qint64(100) * 1024 * 1024 * 1024;

// The slow-peer bounds of every request (S3Config::lowSpeedSeconds).
inline constexpr qint64 kLowSpeedBytesPerSecond = 1024;
inline constexpr int kRequestDeadlineSeconds = 120;

// The connections the HTTP client may open to one host: one for every
// request the uploads have in flight at once (s3.items_in_flight items, each
// with s3.parts_in_flight parts, or a file and its thumbnail: 4 x 8 = 32 at
// the defaults), and never fewer than the client's own default, so that no
// part waits for another's connection to come free.
int httpHostConnections(const Settings& settings);

} // namespace qv::storage
