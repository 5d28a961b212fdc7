#pragma once

#include "wire/Message.h"

#include <QHash>
#include <QLatin1StringView>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// How one row of the app link's operation table (Protocol.h) becomes code.
//
// A row names the member that carries the operation, its selector and the kind
// of each of its arguments, in label order. The kinds below say how a value is
// read from a call's arguments (checking its type), how it is written, and
// which C++ type the members take it as. From a row's descriptor come the
// reading of an incoming call (readArguments), the writing of an outgoing one
// (encodeCall), the signature its members must have (MemberOf, SenderOf) and
// the description the tests iterate (OperationInfo).
namespace qv::wire {

enum class Direction {
    ToAgent, // the main app calls the Agent
    ToApp, // the Agent calls the main app
};

// The types arguments have on the wire. Records is a list of dictionaries.
enum class ValueType { Boolean, Integer, Text, Dictionary, Records };

inline QLatin1StringView latin1(std::string_view text)
{
    return QLatin1StringView(text.data(), static_cast<qsizetype>(text.size()));
}

// An answer that the receiver of a call sends back (the value of a reply frame).
using Answer = std::function<void(const QVariant& value)>;

// What a kind reads from: the call's arguments, and how to answer the call.
struct Incoming
{
    ArgumentReader& reader;
    const Answer& answer;
};

// A call on its way out. onReply is set for an operation that awaits an
// answer: it reads the reply's value and hands it on; false, with the reason,
// when the value is unsound (nothing is handed on then).
struct Outgoing
{
    Call call;
    std::function<bool(const QVariant& value, QString* error)> onReply;
};

// A value that must be present and of one type.
template<class V, class P, ValueType T, V (ArgumentReader::*Read)(QLatin1StringView)> struct Required
{
    using Value = V;
    using Param = P;
    static constexpr ValueType type = T;
    static constexpr bool optional = false;
    static constexpr bool answer = false;

    static Value read(Incoming& in, QLatin1StringView label) { return (in.reader.*Read)(label); }
    static void write(Outgoing& out, QLatin1StringView label, Param value)
    {
        out.call.arguments.insert(label, QVariant::fromValue(value));
    }
};

using Boolean = Required<bool, bool, ValueType::Boolean, &ArgumentReader::boolean>;
using Integer = Required<qint64, qint64, ValueType::Integer, &ArgumentReader::integer>;
using Text = Required<QString, const QString&, ValueType::Text, &ArgumentReader::text>;
using Dictionary
    = Required<QVariantMap, const QVariantMap&, ValueType::Dictionary, &ArgumentReader::dictionary>;
using Records
    = Required<QVariantList, const QVariantList&, ValueType::Records, &ArgumentReader::listOfDictionaries>;

// A value that may be none: an absent key. Present, it must have its type.
template<class K> struct Optional
{
    using Value = std::optional<typename K::Value>;
    using Param = const Value&;
    static constexpr ValueType type = K::type;
    static constexpr bool optional = true;
    static constexpr bool answer = false;

    static Value read(Incoming& in, QLatin1StringView label)
    {
        if (!in.reader.has(label)) {
            return std::nullopt;
        }
        return K::read(in, label);
    }
    static void write(Outgoing& out, QLatin1StringView label, Param value)
    {
        if (value) {
            K::write(out, label, *value);
        }
    }
};

// The answer of an operation that awaits one: no argument on the wire, but the
// call carries a replyID and the receiver answers with a reply frame whose
// value has kind K (none reads as an empty value). The members take a handler.
template<class K> struct AnswerWith
{
    using Value = std::function<void(const typename K::Value&)>;
    using Param = Value;
    static constexpr ValueType type = K::type;
    static constexpr bool optional = false;
    static constexpr bool answer = true;

    // Calling the handler answers the call; it does nothing when the call
    // awaits no answer (it came without a replyID).
    static Value read(Incoming& in, QLatin1StringView)
    {
        return [answer = in.answer](const typename K::Value& value) {
            if (answer) {
                answer(QVariant::fromValue(value));
            }
        };
    }
    static void write(Outgoing& out, QLatin1StringView, Param handler)
    {
        out.onReply = [handler = std::move(handler)](const QVariant& value, QString* error) {
            QVariantMap arguments;
            if (value.isValid()) {
                arguments.insert(QLatin1StringView(kValueKey), value);
            }
            ArgumentReader reader(arguments);
            const Answer none;
            Incoming in {reader, none};
            const typename K::Value read
                = value.isValid() ? K::read(in, QLatin1StringView(kValueKey)) : typename K::Value();
            if (!reader.ok()) {
                if (error) {
                    *error = reader.error();
                }
                return false;
            }
            if (handler) {
                handler(read);
            }
            return true;
        };
    }
};

// An operation of the table: its direction and the kinds of its arguments.
// The row adds its member name and its selector (Protocol.h).
template<Direction D, class... K> struct Operation
{
    static constexpr Direction direction = D;
    using Kinds = std::tuple<K...>;
    static constexpr std::size_t arity = sizeof...(K);
};

// The labels of a selector, the texts before each colon.
template<std::size_t N> constexpr std::array<std::string_view, N> labelsOf(std::string_view selector)
{
    std::array<std::string_view, N> labels {};
    std::size_t start = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t colon = selector.find(':', start);
        labels[i] = selector.substr(start, colon - start);
        start = colon + 1;
    }
    return labels;
}

template<class Op>
inline constexpr std::array<std::string_view, Op::arity> kLabels = labelsOf<Op::arity>(Op::selector);

namespace detail {

template<class Op, class = typename Op::Kinds, class = std::make_index_sequence<Op::arity>> struct Shape;

template<class Op, class... K, std::size_t... I> struct Shape<Op, std::tuple<K...>, std::index_sequence<I...>>
{
    using Values = std::tuple<typename K::Value...>;
    template<class Class, class Result> using Member = Result (Class::*)(typename K::Param...);

    static Values read(Incoming& in)
    {
        // A braced list reads the arguments in label order, so that the first
        // unsound one is the one reported.
        return Values {K::read(in, latin1(kLabels<Op>[I]))...};
    }

    static Outgoing encode(typename K::Param... values)
    {
        Outgoing out {Call {latin1(Op::selector).toString(), {}, std::nullopt}, {}};
        (K::write(out, latin1(kLabels<Op>[I]), values), ...);
        return out;
    }

    static constexpr bool sound()
    {
        constexpr std::string_view selector = Op::selector;
        const auto colons = static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
        if (selector.empty() || colons != Op::arity || (colons > 0 && selector.back() != ':')) {
            return false;
        }
        for (std::string_view label : kLabels<Op>) {
            if (label.empty()) {
                return false;
            }
        }
        // Only the Agent asks the main app for an answer, and the answer is last.
        const bool answers[] = {false, K::answer...};
        for (std::size_t i = 1; i < Op::arity; ++i) {
            if (answers[i]) {
                return false;
            }
        }
        return !answers[Op::arity] || Op::direction == Direction::ToApp;
    }
};

} // namespace detail

// The values of an operation's arguments, in label order.
template<class Op> using ValuesOf = typename detail::Shape<Op>::Values;

// The member that receives an operation: void Class::member(Params...).
template<class Op, class Class> using MemberOf = typename detail::Shape<Op>::template Member<Class, void>;

// The member that sends an operation: bool Class::member(Params...).
template<class Op, class Class> using SenderOf = typename detail::Shape<Op>::template Member<Class, bool>;

template<class Op> constexpr bool isSound()
{
    return detail::Shape<Op>::sound();
}

// Reads an incoming call's arguments; none, with the reason, when one is
// missing or of another type. answer sends the reply of an operation that
// awaits one.
template<class Op>
std::optional<ValuesOf<Op>> readArguments(const QVariantMap& arguments, const Answer& answer, QString* error)
{
    ArgumentReader reader(arguments);
    Incoming in {reader, answer};
    ValuesOf<Op> values = detail::Shape<Op>::read(in);
    if (!reader.ok()) {
        if (error) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return values;
}

// Makes the call on its receiver with the values read.
template<auto Member, class Class, class Values> void invoke(Class& receiver, Values&& values)
{
    std::apply([&](auto&&... value) { (receiver.*Member)(std::forward<decltype(value)>(value)...); },
        std::forward<Values>(values));
}

// The outgoing call of an operation with these argument values.
template<class Op, class... A> Outgoing encodeCall(A&&... values)
{
    return detail::Shape<Op>::encode(std::forward<A>(values)...);
}

// Finds the entry of a selector among a table's entries (each with a
// `selector`), such as the rows of one direction made into handlers.
template<class Entry> class SelectorIndex
{
public:
    template<std::size_t N> explicit SelectorIndex(const Entry (&entries)[N])
    {
        for (const Entry& entry : entries) {
            m_entries.insert(latin1(entry.selector), &entry);
        }
    }

    // Null when no entry has the selector.
    const Entry* find(const QString& selector) const { return m_entries.value(selector); }

private:
    QHash<QString, const Entry*> m_entries;
};

// One argument of an operation as the tests see it.
struct ArgumentInfo
{
    std::string_view label;
    ValueType type;
    bool optional;
};

// One operation of the table as the tests see it.
struct OperationInfo
{
    Direction direction;
    std::string_view selector;
    std::span<const ArgumentInfo> arguments; // those on the wire, in label order
    std::optional<ValueType> answer; // for an operation that awaits an answer
};

namespace detail {

template<class Op, class = typename Op::Kinds> struct Describe;

template<class Op, class... K> struct Describe<Op, std::tuple<K...>>
{
    static constexpr std::size_t onWire = ((K::answer ? 0 : 1) + ... + 0);

    static constexpr std::array<ArgumentInfo, onWire> arguments()
    {
        std::array<ArgumentInfo, onWire> result {};
        const ArgumentInfo all[] = {ArgumentInfo {}, ArgumentInfo {{}, K::type, K::optional}...};
        const bool answers[] = {false, K::answer...};
        std::size_t at = 0;
        for (std::size_t i = 0; i < Op::arity; ++i) {
            if (!answers[i + 1]) {
                result[at] = all[i + 1];
                result[at].label = kLabels<Op>[i];
                ++at;
            }
        }
        return result;
    }

    static constexpr std::optional<ValueType> answer()
    {
        std::optional<ValueType> type;
        ((K::answer ? (void)(type = K::type) : (void)0), ...);
        return type;
    }

    static constexpr std::array<ArgumentInfo, onWire> kArguments = arguments();
};

} // namespace detail

template<class Op> constexpr OperationInfo describe()
{
    using D = detail::Describe<Op>;
    return {Op::direction, Op::selector, std::span<const ArgumentInfo>(D::kArguments), D::answer()};
}

} // namespace qv::wire
