/*
 * Feeds command lines of the agentctl analytics commands, as lists of words, to
 * runAnalyticsCommand and checks three results: the exit code, the error text and the call that
 * reached the client. RecordingClient takes the client's place, so no connection is needed, and it
 * accepts each call by returning true. A valid line must exit with 0 and leave its event or user
 * and its values in the client. A bad line must exit with 2, fill the error and leave the client
 * uncalled.
 */
#include "../../apps/agentctl/analytics_commands.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace qv::agentctl;

namespace {

// Stands in for the app-link client: remembers the call.
struct RecordingClient
{
    // Grows by one entry a call, while values and user hold just what the latest call gave, so
    // they must be checked before the next one.
    QStringList calls;
    QVariantMap values;
    // Set by trackEvent alone: nullopt means that no user was given, and an empty string that an
    // empty one was.
    std::optional<QString> user;
    bool identifyUser(const QString& u, const QVariantMap& traits)
    {
        calls << QStringLiteral("identify ") + u;
        values = traits;
        return true;
    }
    bool trackEvent(const QString& event, const std::optional<QString>& u, const QVariantMap& properties)
    {
        calls << QStringLiteral("track ") + event;
        user = u;
        values = properties;
        return true;
    }
};

} // namespace

// A text that a number would not give back unchanged stays text: 02134 would lose its zero, and
// 99999999999999999999 is above the qint64 maximum of 9223372036854775807.
TEST(AnalyticsCommands, ValuesTakeTheirObviousType)
{
    struct Case
    {
        const char* text;
        QVariant expected;
    } cases[] = {
        {"true", true},
        {"false", false},
        {"42", qint64(42)},
        {"-7", qint64(-7)},
        {"0.5", 0.5},
        {"02134", QStringLiteral("02134")},
        {"1e5", QStringLiteral("1e5")},
        {"", QString()},
        {"99999999999999999999", QStringLiteral("99999999999999999999")},
        {"pro plan", QStringLiteral("pro plan")},
    };
    for (const Case& c : cases) {
        const QVariant value = valueFromText(QString::fromLatin1(c.text));
        EXPECT_EQ(value, c.expected) << c.text;
        // QVariant compares numbers across types, so qint64(42) would equal a double 42; the type
        // needs a check of its own.
        EXPECT_EQ(value.typeId(), c.expected.typeId()) << c.text;
    }
}

TEST(AnalyticsCommands, IdentifyAndTrackBuildTheCalls)
{
    RecordingClient client;
    QString error;
    // Covers a trait as two words (--trait plan=pro) and as one (--trait=seats=3). In note=a=b the
    // first equals sign ends the key, so the value is a=b.
    EXPECT_EQ(
        runAnalyticsCommand(client,
            {QStringLiteral("identify"), QStringLiteral("user-7"), QStringLiteral("--trait"),
                QStringLiteral("plan=pro"), QStringLiteral("--trait=seats=3"), QStringLiteral("--trait"),
                QStringLiteral("zip:=02134"), QStringLiteral("--trait"), QStringLiteral("note=a=b")},
            &error),
        0)
        << error.toStdString();
    EXPECT_EQ(client.calls, QStringList {QStringLiteral("identify user-7")});
    EXPECT_EQ(client.values,
        (QVariantMap {{QStringLiteral("plan"), QStringLiteral("pro")}, {QStringLiteral("seats"), qint64(3)},
            {QStringLiteral("zip"), QStringLiteral("02134")},
            {QStringLiteral("note"), QStringLiteral("a=b")}}));

    EXPECT_EQ(
        runAnalyticsCommand(client, {QStringLiteral("track"), QStringLiteral("Meeting Started")}, &error), 0);
    EXPECT_FALSE(client.user.has_value());
    EXPECT_TRUE(client.values.isEmpty());
    // The option stands before the event name here, and its empty argument must still count as a
    // user.
    EXPECT_EQ(runAnalyticsCommand(client,
                  {QStringLiteral("track"), QStringLiteral("--user"), QString(), QStringLiteral("E"),
                      QStringLiteral("--prop"), QStringLiteral("ok=true")},
                  &error),
        0);
    EXPECT_EQ(client.user, std::optional<QString>(QString()));
    EXPECT_EQ(client.values, (QVariantMap {{QStringLiteral("ok"), true}}));
}

TEST(AnalyticsCommands, BadArgumentsAreRefusedWithTheUsage)
{
    // In order: no user, a trait without an equals sign, a trait without a key, an option of the
    // other command, a second user, an option without its value, no event, and an unknown command.
    const QStringList bad[] = {
        {QStringLiteral("identify")},
        {QStringLiteral("identify"), QStringLiteral("u"), QStringLiteral("--trait"),
            QStringLiteral("novalue")},
        {QStringLiteral("identify"), QStringLiteral("u"), QStringLiteral("--trait"), QStringLiteral("=v")},
        {QStringLiteral("identify"), QStringLiteral("u"), QStringLiteral("--prop"), QStringLiteral("k=v")},
        {QStringLiteral("identify"), QStringLiteral("u"), QStringLiteral("v")},
        {QStringLiteral("track"), QStringLiteral("E"), QStringLiteral("--user")},
        {QStringLiteral("track")},
        {QStringLiteral("tracks"), QStringLiteral("E")},
    };
    for (const QStringList& args : bad) {
        // A new client for each line, so that an earlier call can't hide in the check for none.
        RecordingClient client;
        QString error;
        EXPECT_EQ(runAnalyticsCommand(client, args, &error), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(client.calls.isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}
