#pragma once

#include <QLatin1StringView>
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

    bool boolean(QLatin1StringView label);
    qint64 integer(QLatin1StringView label);
    QString text(QLatin1StringView label);
    QVariantMap dictionary(QLatin1StringView label);
    QVariantList list(QLatin1StringView label);
    // A list whose every item is a dictionary (records).
    QVariantList listOfDictionaries(QLatin1StringView label);
    // Whether the argument is there at all (an argument that may be none).
    bool has(QLatin1StringView label) const { return m_arguments.contains(label); }

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    const QVariant* find(QLatin1StringView label, const char* expected);
    void fail(QLatin1StringView label, const char* expected, const QVariant* found);

    const QVariantMap& m_arguments;
    QString m_error;
};

// The name of a value's property-list type, for messages: "boolean", "text", ...
QString typeName(const QVariant& value);

// A value as one line of JSON-like text (dates in ISO 8601, data in base64),
// for tools that print calls.
QString toDisplayText(const QVariant& value);

} // namespace qv::wire
