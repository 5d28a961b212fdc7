/*
 * Converts Qt values to the JSON text the analytics service takes, and reads a few small values
 * back. Variant maps go through jsonObject() and jsonValue(), which call each other for nested
 * values, while JsonObjectWriter and batchBody() join pieces that are already encoded, in the
 * order given. Only the writer holds state, the bytes of the object it is building; the free
 * functions work on their arguments alone.
 */
#include "analytics/SegmentFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::segment {

// A type without a case below becomes null, so its key still appears in the object instead of
// vanishing.
QJsonValue jsonValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
        return jsonObject(value.toMap());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QVariant& item : value.toList()) {
            array.append(jsonValue(item));
        }
        return array;
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong: {
        const qulonglong number = value.toULongLong();
        // QJsonValue has no unsigned 64-bit form. A number above 9223372036854775807 would turn
        // negative as qint64, so it goes as a double and may lose its last digits.
        if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
            return static_cast<double>(number);
        }
        return static_cast<qint64>(number);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // JSON has no NaN or infinity.
        return std::isfinite(number) ? QJsonValue(number) : QJsonValue(QJsonValue::Null);
    }
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray().toBase64());
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

QJsonObject jsonObject(const QVariantMap& map)
{
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        object.insert(it.key(), jsonValue(it.value()));
    }
    return object;
}

// Converts to UTC first, since the "Z" is literal text in the pattern: 14:00 at UTC+2 gives
// "T12:00:00.000Z". batchBodySize() counts on the fixed length of this form.
QString timestamp(const QDateTime& moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QByteArray jsonString(const QString& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        // Where char is signed, the bytes of a non-ASCII character are negative and would pass as
        // control characters below; unsigned, they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The name is written without escaping, so it must hold no quote, backslash or control character.
// A size above 1 means a member already follows the opening brace and a comma is due.
void JsonObjectWriter::key(const char* key)
{
    if (m_bytes.size() > 1) {
        m_bytes += ',';
    }
    m_bytes += '"';
    m_bytes += key;
    m_bytes += "\":";
}

JsonObjectWriter& JsonObjectWriter::text(const char* name, const QString& value)
{
    key(name);
    m_bytes += jsonString(value);
    return *this;
}

// The value goes in unchecked: it must be one complete JSON value, or the whole object is spoiled.
JsonObjectWriter& JsonObjectWriter::json(const char* name, const QByteArray& value)
{
    key(name);
    m_bytes += value;
    return *this;
}

// Closes the object and leaves the writer at "{", ready for another one.
QByteArray JsonObjectWriter::take()
{
    m_bytes += '}';
    return std::exchange(m_bytes, QByteArray("{"));
}

QByteArray compactJson(const QVariantMap& map)
{
    return QJsonDocument(jsonObject(map)).toJson(QJsonDocument::Compact);
}

namespace {
constexpr char kBatchOpening[] = "{\"batch\":[";
constexpr char kBatchSentAt[] = "],\"sentAt\":";
} // namespace

// The exact length of batchBody() for messages of that many bytes in total. Three messages of 300
// bytes together take 10 + 300 + 2 + 11 + 3 = 326 bytes plus the timestamp. A change to the
// wrapper's form must be made in both functions.
qsizetype batchBodySize(qsizetype messageBytes, qsizetype messages)
{
    const qsizetype separators = messages > 0 ? messages - 1 : 0;
    // The time sent: a quoted timestamp, and the closing brace.
    return qsizetype(sizeof(kBatchOpening) - 1) + messageBytes + separators
        + qsizetype(sizeof(kBatchSentAt) - 1) + kTimestampLength + 3;
}

QByteArray batchBody(const QList<QByteArray>& messages, const QString& sentAt)
{
    qsizetype bytes = 0;
    for (const QByteArray& message : messages) {
        bytes += message.size();
    }
    QByteArray body;
    body.reserve(batchBodySize(bytes, messages.size()));
    body += kBatchOpening;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            body += ',';
        }
        body += messages.at(i);
    }
    body += kBatchSentAt;
    body += jsonString(sentAt);
    body += '}';
    return body;
}

// Takes a delay in seconds or an HTTP date and gives milliseconds from 0 to the limit; empty,
// negative or unreadable text gives nothing, which differs from a delay of 0.
std::optional<qint64> retryAfterMs(const QByteArray& value, const QDateTime& now, qint64 limitMs)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    qint64 ms = 0;
    bool isNumber = false;
    const qint64 seconds = text.toLongLong(&isNumber);
    if (isNumber) {
        if (seconds < 0) {
            return std::nullopt;
        }
        // Compared before multiplying, so a huge number cannot overflow: with a limit of 60000, 61
        // gives 60000 and 30 gives 30000.
        ms = seconds > limitMs / 1000 ? limitMs : seconds * 1000;
    } else {
        // An HTTP date ends in "GMT", which the RFC 2822 form writes "+0000".
        QString date = QString::fromLatin1(text);
        if (date.endsWith(QLatin1String(" GMT"))) {
            date = date.chopped(3) + QLatin1String("+0000");
        }
        const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
        if (!when.isValid()) {
            return std::nullopt;
        }
        // A date already past means no wait.
        ms = std::max<qint64>(0, now.msecsTo(when));
    }
    return std::min(ms, limitMs);
}

// The write key is the user name of HTTP Basic authentication and the password is empty, hence the
// colon with nothing after it.
QByteArray basicAuthorization(const QString& writeKey)
{
    return QByteArrayLiteral("Basic ") + (writeKey.toUtf8() + ':').toBase64();
}

QString withoutLastCharacter(QString text)
{
    if (text.isEmpty()) {
        return text;
    }
    const qsizetype size = text.size();
    // A character outside the basic plane, such as an emoji, takes two UTF-16 units; removing one
    // would leave half a pair, which is not valid text.
    const bool pair = size >= 2 && text.at(size - 1).isLowSurrogate() && text.at(size - 2).isHighSurrogate();
    text.chop(pair ? 2 : 1);
    return text;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The type must stay QString: decode() returns a lazy result, and the conversion has to run
    // before hasError() can report on it. Being stateless, the decoder counts a sequence cut off
    // at the end as an error.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace qv::segment
