#include "wire/Message.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace qv::wire {
namespace {

bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        return value.toULongLong() <= static_cast<quint64>(std::numeric_limits<qint64>::max());
    default:
        return false;
    }
}

QJsonValue toJson(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            object.insert(it.key(), toJson(it.value()));
        }
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QVariant& item : value.toList()) {
            array.append(toJson(item));
        }
        return array;
    }
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray().toBase64());
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        if (isInteger(value)) {
            return value.toLongLong();
        }
        if (!value.isValid()) {
            return QJsonValue::Null;
        }
        return value.toString();
    }
}

} // namespace

QStringList selectorLabels(const QString& selector)
{
    if (!selector.contains(QLatin1Char(':'))) {
        return {};
    }
    QStringList labels = selector.split(QLatin1Char(':'));
    labels.removeLast(); // the empty text after the last colon
    return labels;
}

QVariantMap encodeCall(const Call& call)
{
    QVariantMap frame;
    frame.insert(QLatin1String(kSelectorKey), call.selector);
    if (!call.arguments.isEmpty()) {
        frame.insert(QLatin1String(kArgumentsKey), call.arguments);
    }
    if (call.replyID) {
        frame.insert(QLatin1String(kReplyIdKey), *call.replyID);
    }
    return frame;
}

QVariantMap encodeReply(const Reply& reply)
{
    QVariantMap frame;
    frame.insert(QLatin1String(kReplyToKey), reply.replyTo);
    if (reply.value.isValid()) {
        frame.insert(QLatin1String(kValueKey), reply.value);
    }
    return frame;
}

Message decodeMessage(const QVariantMap& frame)
{
    const auto selector = frame.constFind(QLatin1String(kSelectorKey));
    if (selector == frame.cend()) {
        const auto replyTo = frame.constFind(QLatin1String(kReplyToKey));
        if (replyTo != frame.cend() && isInteger(*replyTo)) {
            return Reply {replyTo->toLongLong(), frame.value(QLatin1String(kValueKey))};
        }
        return BadMessage {QStringLiteral("a message without a text \"selector\"")};
    }
    if (selector->typeId() != QMetaType::QString || selector->toString().isEmpty()) {
        return BadMessage {
            QStringLiteral("a message whose \"selector\" is %1, not a text").arg(typeName(*selector))};
    }
    Call call;
    call.selector = selector->toString();
    const auto arguments = frame.constFind(QLatin1String(kArgumentsKey));
    if (arguments != frame.cend()) {
        if (arguments->typeId() != QMetaType::QVariantMap) {
            return BadMessage {QStringLiteral("%1 with \"arguments\" that are %2, not a dictionary")
                                   .arg(call.selector, typeName(*arguments))};
        }
        call.arguments = arguments->toMap();
    }
    const auto replyID = frame.constFind(QLatin1String(kReplyIdKey));
    if (replyID != frame.cend()) {
        if (!isInteger(*replyID)) {
            return BadMessage {QStringLiteral("%1 with a \"replyID\" that is %2, not an integer")
                                   .arg(call.selector, typeName(*replyID))};
        }
        call.replyID = replyID->toLongLong();
    }
    return call;
}

QString typeName(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QStringLiteral("a boolean");
    case QMetaType::QString:
        return QStringLiteral("a text");
    case QMetaType::Double:
    case QMetaType::Float:
        return QStringLiteral("a real");
    case QMetaType::QDateTime:
        return QStringLiteral("a date");
    case QMetaType::QByteArray:
        return QStringLiteral("data");
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return QStringLiteral("a list");
    case QMetaType::QVariantMap:
        return QStringLiteral("a dictionary");
    default:
        if (isInteger(value)) {
            return QStringLiteral("an integer");
        }
        return value.isValid() ? QStringLiteral("an unknown value") : QStringLiteral("missing");
    }
}

QString toDisplayText(const QVariant& value)
{
    const QJsonValue json = toJson(value);
    if (json.isObject()) {
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    }
    if (json.isArray()) {
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    }
    // A scalar: wrap it in a list to let QJsonDocument write it, then unwrap.
    const QByteArray text = QJsonDocument(QJsonArray {json}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

const QVariant* ArgumentReader::find(QLatin1StringView label, const char* expected)
{
    const auto it = m_arguments.constFind(label);
    if (it == m_arguments.cend()) {
        fail(label, expected, nullptr);
        return nullptr;
    }
    return &*it;
}

void ArgumentReader::fail(QLatin1StringView label, const char* expected, const QVariant* found)
{
    if (!m_error.isEmpty()) {
        return;
    }
    m_error = found ? QStringLiteral("argument \"%1\" is %2, not %3")
                          .arg(label, typeName(*found), QLatin1String(expected))
                    : QStringLiteral("argument \"%1\" (%2) is missing").arg(label, QLatin1String(expected));
}

bool ArgumentReader::boolean(QLatin1StringView label)
{
    const QVariant* value = find(label, "a boolean");
    if (value && value->typeId() != QMetaType::Bool) {
        fail(label, "a boolean", value);
        return false;
    }
    return value && value->toBool();
}

qint64 ArgumentReader::integer(QLatin1StringView label)
{
    const QVariant* value = find(label, "an integer");
    if (value && !isInteger(*value)) {
        fail(label, "an integer", value);
        return 0;
    }
    return value ? value->toLongLong() : 0;
}

QString ArgumentReader::text(QLatin1StringView label)
{
    const QVariant* value = find(label, "a text");
    if (value && value->typeId() != QMetaType::QString) {
        fail(label, "a text", value);
        return {};
    }
    return value ? value->toString() : QString();
}

QVariantMap ArgumentReader::dictionary(QLatin1StringView label)
{
    const QVariant* value = find(label, "a dictionary");
    if (value && value->typeId() != QMetaType::QVariantMap) {
        fail(label, "a dictionary", value);
        return {};
    }
    return value ? value->toMap() : QVariantMap();
}

QVariantList ArgumentReader::list(QLatin1StringView label)
{
    const QVariant* value = find(label, "a list");
    if (value && value->typeId() != QMetaType::QVariantList) {
        fail(label, "a list", value);
        return {};
    }
    return value ? value->toList() : QVariantList();
}

QVariantList ArgumentReader::listOfDictionaries(QLatin1StringView label)
{
    QVariantList items = list(label);
    for (const QVariant& item : std::as_const(items)) {
        if (item.typeId() != QMetaType::QVariantMap) {
            if (m_error.isEmpty()) {
                m_error = QStringLiteral("argument \"%1\" holds %2 where a dictionary belongs")
                              .arg(label, typeName(item));
            }
            return {};
        }
    }
    return items;
}

} // namespace qv::wire
