#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QTimeZone>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The rules of the analytics service's wire form, as pure functions.
//
// JSON form of property-list values (traits, properties):
//   dictionary -> object, array -> array, text -> string, boolean -> boolean,
//   integer -> number (unsigned values above the signed 64-bit range become
//   a double), real -> number (NaN and the infinities, which JSON cannot
//   hold, become null),
//   date -> ISO 8601 text in UTC with milliseconds: "2026-12-18T09:00:00.000Z",
//   data -> standard Base64 text with padding: "AAH/",
//   none and anything else without a JSON form -> null.
// So a value never vanishes from a record: its key is always sent.
namespace qv::segment {

QJsonValue jsonValue(const QVariant& value);
QJsonObject jsonObject(const QVariantMap& map);

// The moment in UTC with milliseconds: "2026-12-19T01:02:03.456Z" (always
// kTimestampLength characters for the years 0 to 9999).
QString timestamp(const QDateTime& moment);
inline constexpr qsizetype kTimestampLength = 24;

// A JSON string in compact UTF-8 form: quotes, backslashes and control
// characters escaped, everything else as it is.
QByteArray jsonString(const QString& text);

// Writes a JSON object member by member, in compact form, without building
// a document first (bodies are made by the thousand in one pass).
class JsonObjectWriter
{
public:
    JsonObjectWriter& text(const char* key, const QString& value);
    // A member whose value is JSON already.
    JsonObjectWriter& json(const char* key, const QByteArray& value);
    QByteArray take();

private:
    void key(const char* key);
    QByteArray m_bytes {"{"};
};

// The compact JSON form of a dictionary (jsonObject above).
QByteArray compactJson(const QVariantMap& map);

// The service's limits on what one call and one batch may hold; it refuses
// (400) more. Counted in decimal kilobytes, the smaller reading of its own.
inline constexpr qsizetype kMaxMessageBytes = 32 * 1000;
inline constexpr qsizetype kMaxBatchBytes = 500 * 1000;

// {"batch":[M1,M2,...],"sentAt":SENT} from messages that are compact JSON
// objects and the time the batch is sent (timestamp()).
QByteArray batchBody(const QList<QByteArray>& messages, const QString& sentAt);
// The size of that body for messages of these total bytes.
qsizetype batchBodySize(qsizetype messageBytes, qsizetype messages);

// The delay a "Retry-After" value asks for, in milliseconds: a number of
// seconds or an HTTP date (against now); none for anything else. Never
// negative; never more than limitMs.
std::optional<qint64> retryAfterMs(const QByteArray& value, const QDateTime& now, qint64 limitMs);

// The "Authorization" value for HTTP Basic authentication with the write key
// as user name and an empty password.
QByteArray basicAuthorization(const QString& writeKey);

// The text less its last character (a whole surrogate pair counts as one).
QString withoutLastCharacter(QString text);

// Strict UTF-8 decoding; none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

} // namespace qv::segment
