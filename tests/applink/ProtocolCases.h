#pragma once

// Calls made from the rows of the app link's operation table, for tests that
// go over every operation without naming one: sound arguments for a row, and
// each way a row's arguments can be unsound.

#include "wire/Protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <optional>
#include <string>
#include <tuple>

namespace qv::test {

struct Sample
{
    QVariant value;
    std::optional<wire::ValueType> fits; // the type it is, none when no argument takes it
};

// One value of each type an argument may meet on the wire.
inline QList<Sample> samples()
{
    using wire::ValueType;
    const QVariantMap record {{QStringLiteral("id"), QStringLiteral("m1")}};
    return {
        {true, ValueType::Boolean},
        {qint64(1) << 40, ValueType::Integer},
        {QStringLiteral("t"), ValueType::Text},
        {record, ValueType::Dictionary},
        {QVariantList {record}, ValueType::Records},
        {2.5, std::nullopt},
        {QByteArray("data"), std::nullopt},
        {QDateTime(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc()), std::nullopt},
        {QVariantList {QStringLiteral("not a record")}, std::nullopt},
    };
}

inline QVariant soundValue(wire::ValueType type)
{
    for (const Sample& sample : samples()) {
        if (sample.fits == type) {
            return sample.value;
        }
    }
    return {};
}

// The arguments of a row with a sound value for each.
inline QVariantMap soundArguments(const wire::OperationInfo& op)
{
    QVariantMap arguments;
    for (const wire::ArgumentInfo& argument : op.arguments) {
        arguments.insert(wire::latin1(argument.label), soundValue(argument.type));
    }
    return arguments;
}

struct ArgumentCase
{
    std::string name;
    QVariantMap arguments;
    bool sound;
};

// For a row: its sound arguments; each argument left out (sound only when it
// may be none); each argument with a value of every other type (never sound).
inline QList<ArgumentCase> argumentCases(const wire::OperationInfo& op)
{
    const QVariantMap sound = soundArguments(op);
    const std::string selector(op.selector);
    QList<ArgumentCase> cases {{selector + " with sound arguments", sound, true}};
    for (const wire::ArgumentInfo& argument : op.arguments) {
        const QString label = wire::latin1(argument.label);
        QVariantMap without = sound;
        without.remove(label);
        cases.append({selector + " without " + label.toStdString(), without, argument.optional});
        for (const Sample& sample : samples()) {
            if (sample.fits == argument.type) {
                continue;
            }
            QVariantMap wrong = sound;
            wrong.insert(label, sample.value);
            cases.append(
                {selector + " with " + label.toStdString() + " = " + sample.value.typeName(), wrong, false});
        }
    }
    return cases;
}

inline QStringList selectorsOf(wire::Direction direction)
{
    QStringList selectors;
    for (const wire::OperationInfo& op : wire::kOperations) {
        if (op.direction == direction) {
            selectors.append(wire::latin1(op.selector));
        }
    }
    return selectors;
}

// A sound value of a kind, as the members take it (read through the kind
// itself); an answer handler calls onAnswer with what it is given.
template<class K> typename K::Value sampleOf(const std::function<void(const QVariant&)>& onAnswer)
{
    const QString label = QStringLiteral("sample");
    const QVariantMap arguments {{label, soundValue(K::type)}};
    wire::ArgumentReader reader(arguments);
    wire::Incoming in {reader, onAnswer};
    return K::read(in, QLatin1StringView("sample"));
}

// Calls f with a sound value for each argument of the operation.
template<class Op, class F> auto callWithSamples(F&& f, const std::function<void(const QVariant&)>& onAnswer)
{
    return [&]<class... K>(std::tuple<K...>*) { return f(sampleOf<K>(onAnswer)...); }(
               static_cast<typename Op::Kinds*>(nullptr));
}

} // namespace qv::test
