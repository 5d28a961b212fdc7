#pragma once

// The subcommands "identify" and "track" of quorvandel-agentctl:
//
//   quorvandel-agentctl identify USER [--trait KEY=VALUE]...
//   quorvandel-agentctl track EVENT [--user USER] [--prop KEY=VALUE]...
//
// A VALUE of "true" or "false" is a boolean, a whole number written without
// leading zeros (so "02134" stays text) is an integer, a decimal number such
// as "0.5" is a real, anything else is text; "--trait KEY:=TEXT" keeps the
// value as text whatever it looks like. A key given twice keeps its last
// value. "track" without --user makes an anonymous call; "--user ''" gives
// the empty user, which the Agent also sends anonymously.
//
// Self-contained (Qt Core only): agentctl's main calls runAnalyticsCommand()
// with its app-link client, whose identifyUser(user, traits) and
// trackEvent(event, user, properties) send the calls and answer true when sent.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace qv::agentctl {

inline constexpr const char* kIdentifyUsage = "identify USER [--trait KEY=VALUE]...";
inline constexpr const char* kTrackUsage = "track EVENT [--user USER] [--prop KEY=VALUE]...";

struct IdentifyCommand
{
    QString user;
    QVariantMap traits;
};

struct TrackCommand
{
    QString event;
    std::optional<QString> user;
    QVariantMap properties;
};

inline QVariant valueFromText(const QString& text)
{
    if (text == QLatin1String("true")) {
        return true;
    }
    if (text == QLatin1String("false")) {
        return false;
    }
    static const QRegularExpression integer(QStringLiteral("^-?(0|[1-9][0-9]*)$"));
    static const QRegularExpression decimal(QStringLiteral("^-?(0|[1-9][0-9]*)\\.[0-9]+$"));
    if (integer.match(text).hasMatch()) {
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        if (ok) {
            return number;
        }
    } else if (decimal.match(text).hasMatch()) {
        return text.toDouble();
    }
    return text;
}

// One "KEY=VALUE" (or "KEY:=TEXT") into the dictionary; false when it is no pair.
inline bool addPair(const QString& pair, QVariantMap& into)
{
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    if (equals <= 0) {
        return false;
    }
    const bool asText = pair.at(equals - 1) == QLatin1Char(':');
    const QString key = pair.left(asText ? equals - 1 : equals);
    if (key.isEmpty()) {
        return false;
    }
    const QString value = pair.mid(equals + 1);
    into.insert(key, asText ? QVariant(value) : valueFromText(value));
    return true;
}

namespace detail {

// Reads options of the form "--NAME VALUE" or "--NAME=VALUE" after the first
// (positional) argument. handle(name, value) answers false for a bad option.
template<class Handle>
std::optional<QString> parseOptions(
    const QStringList& args, const QString& usage, Handle handle, QString* error)
{
    std::optional<QString> positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg.startsWith(QLatin1String("--"))) {
            QString name = arg.mid(2);
            QString value;
            const qsizetype equals = name.indexOf(QLatin1Char('='));
            if (equals >= 0) {
                value = name.mid(equals + 1);
                name = name.left(equals);
            } else if (i + 1 < args.size()) {
                value = args.at(++i);
            } else {
                *error = QStringLiteral("option --%1 needs a value; usage: %2").arg(name, usage);
                return std::nullopt;
            }
            if (!handle(name, value)) {
                *error = QStringLiteral("bad option --%1 %2; usage: %3").arg(name, value, usage);
                return std::nullopt;
            }
        } else if (!positional) {
            positional = arg;
        } else {
            *error = QStringLiteral("unexpected argument \"%1\"; usage: %2").arg(arg, usage);
            return std::nullopt;
        }
    }
    if (!positional) {
        *error = QStringLiteral("usage: %1").arg(usage);
    }
    return positional;
}

} // namespace detail

// The arguments after "identify".
inline std::optional<IdentifyCommand> parseIdentify(const QStringList& args, QString* error)
{
    IdentifyCommand command;
    const auto user = detail::parseOptions(
        args, QLatin1String(kIdentifyUsage),
        [&](const QString& name, const QString& value) {
            return name == QLatin1String("trait") && addPair(value, command.traits);
        },
        error);
    if (!user) {
        return std::nullopt;
    }
    command.user = *user;
    return command;
}

// The arguments after "track".
inline std::optional<TrackCommand> parseTrack(const QStringList& args, QString* error)
{
    TrackCommand command;
    const auto event = detail::parseOptions(
        args, QLatin1String(kTrackUsage),
        [&](const QString& name, const QString& value) {
            if (name == QLatin1String("user")) {
                command.user = value;
                return true;
            }
            return name == QLatin1String("prop") && addPair(value, command.properties);
        },
        error);
    if (!event) {
        return std::nullopt;
    }
    command.event = *event;
    return command;
}

// Runs "identify ..." or "track ..." (args[0] is the subcommand) with the
// client. 0 when sent, 1 when the client could not send, 2 for bad arguments;
// error says why.
template<class Client> int runAnalyticsCommand(Client& client, const QStringList& args, QString* error)
{
    const QString subcommand = args.value(0);
    const QStringList rest = args.mid(1);
    if (subcommand == QLatin1String("identify")) {
        const auto command = parseIdentify(rest, error);
        if (!command) {
            return 2;
        }
        return client.identifyUser(command->user, command->traits) ? 0 : 1;
    }
    if (subcommand == QLatin1String("track")) {
        const auto command = parseTrack(rest, error);
        if (!command) {
            return 2;
        }
        return client.trackEvent(command->event, command->user, command->properties) ? 0 : 1;
    }
    *error = QStringLiteral("unknown subcommand \"%1\"").arg(subcommand);
    return 2;
}

} // namespace qv::agentctl
