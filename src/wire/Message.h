#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <variant>

// The messages frames carry on the app link.
//
//   call   {"selector": "setInMeeting:", "arguments": {"setInMeeting": true}}
//          plus "replyID" (integer) when the caller awaits an answer
//   reply  {"replyTo": <the call's replyID>, "value": <value, absent for none>}
//
// Arguments are keyed by the selector's labels, the texts before each colon;
// an absent argument is an absent key.
namespace qv::wire {

inline constexpr const char* kSelectorKey = "selector";
inline constexpr const char* kArgumentsKey = "arguments";
inline constexpr const char* kReplyIdKey = "replyID";
inline constexpr const char* kReplyToKey = "replyTo";
inline constexpr const char* kValueKey = "value";

struct Call
{
    QString selector;
    QVariantMap arguments;
    std::optional<qint64> replyID;
};

struct Reply
{
    qint64 replyTo = 0;
    QVariant value; // invalid for none
};

// A frame that is neither a call nor a reply; says why.
struct BadMessage
{
    QString reason;
};

using Message = std::variant<Call, Reply, BadMessage>;

// The labels of a selector: "uploadContent:forUserID:meetingID:" ->
// ("uploadContent", "forUserID", "meetingID"); "handshake" -> ().
QStringList selectorLabels(const QString& selector);

QVariantMap encodeCall(const Call& call);
QVariantMap encodeReply(const Reply& reply);

// Reads a frame's dictionary as a call or a reply.
Message decodeMessage(const QVariantMap& frame);

// Reads the arguments of one call, checking each one's type. A getter that
// finds its argument missing or of another type records why and returns an
// empty value; ok() tells whether every argument read so far was sound.
class ArgumentReader
{
public:
    explicit ArgumentReader(const QVariantMap& arguments)
        : m_arguments(arguments)
    { }

    bool boolean(const char* label);
    qint64 integer(const char* label);
    QString text(const char* label);
    QVariantMap dictionary(const char* label);
    QVariantList list(const char* label);
    // A list whose every item is a dictionary (records).
    QVariantList listOfDictionaries(const char* label);
    // An argument that may be none: absent gives none, present must have the type.
    std::optional<QString> optionalText(const char* label);
    std::optional<QVariantMap> optionalDictionary(const char* label);

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    const QVariant* find(const char* label, const char* expected);
    void fail(const char* label, const char* expected, const QVariant* found);

    const QVariantMap& m_arguments;
    QString m_error;
};

// The name of a value's property-list type, for messages: "boolean", "text", ...
QString typeName(const QVariant& value);

// A value as one line of JSON-like text (dates in ISO 8601, data in base64),
// for tools that print calls.
QString toDisplayText(const QVariant& value);

} // namespace qv::wire
