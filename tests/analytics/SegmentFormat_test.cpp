/*
 * Checks the pure functions that turn values into the text of a Segment request and read a
 * Retry-After header back. They need no tracker, network or clock: where the present matters, it
 * is passed in. Expected results are written out as literal bytes, so a change in the wire format
 * shows up here first.
 */
#include "analytics/SegmentFormat.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <gtest/gtest.h>

using namespace qv;

TEST(SegmentFormat, TimestampIsUtcWithMilliseconds)
{
    // The same moment, whatever zone it is given in; the order within a second stays.
    const QDateTime moment(QDate(2016, 5, 4), QTime(11, 7, 42, 456), QTimeZone::utc());
    // At the offset of -05:30 the local time is 05:37:42.456, in Berlin 13:07:42.456; both must
    // come back as 11:07:42.456 in UTC.
    for (const QDateTime& given : {moment, moment.toTimeZone(QTimeZone(-(5 * 3600 + 30 * 60))),
             moment.toTimeZone(QTimeZone("Europe/Berlin"))}) {
        EXPECT_EQ(segment::timestamp(given), QStringLiteral("2016-05-04T11:07:42.456Z"));
    }
    // A whole second still prints its three zeros. That keeps the length fixed at 24 characters,
    // which batchBodySize relies on, and lets the text sort by time.
    EXPECT_EQ(segment::timestamp(moment.addMSecs(-456)), QStringLiteral("2016-05-04T11:07:42.000Z"));
    EXPECT_EQ(segment::timestamp(moment).size(), segment::kTimestampLength);
}

TEST(SegmentFormat, BasicAuthorizationUsesTheKeyAsUserWithAnEmptyPassword)
{
    EXPECT_EQ(segment::basicAuthorization(QStringLiteral("abcdefghijklmnopqrstuvwxyz012345")),
        QByteArray("Basic YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU6"));
    // An empty key is not refused; what is encoded is the colon alone.
    EXPECT_EQ(segment::basicAuthorization(QString()), QByteArray("Basic Og=="));
}

TEST(SegmentFormat, EveryValueHasAJsonForm)
{
    QVariantMap nested {{QStringLiteral("list"), QVariantList {qint64(1), QStringLiteral("two"), false}}};
    // The integer is one beyond 2^53 in size, which a double cannot hold exactly. The unsigned
    // value exceeds the signed 64-bit range and may turn into a double. 10:00 at one hour east of
    // UTC is 09:00Z, and the byte array is given its length because it starts with a zero byte.
    const QVariantMap values {
        {QStringLiteral("text"), QStringLiteral("été")},
        {QStringLiteral("int"), qint64(-9007199254740993LL)},
        {QStringLiteral("huge"), quint64(18446744073709551615ULL)},
        {QStringLiteral("real"), 0.25},
        {QStringLiteral("nan"), std::nan("")},
        {QStringLiteral("date"), QDateTime(QDate(2026, 12, 18), QTime(10, 0), QTimeZone(3600))},
        {QStringLiteral("data"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("none"), QVariant()},
        {QStringLiteral("nested"), nested},
    };
    const QJsonObject json = segment::jsonObject(values);
    // No entry is dropped: NaN and the invalid variant keep their keys and become null.
    EXPECT_EQ(json.size(), values.size());
    EXPECT_EQ(json.value("text").toString(), QStringLiteral("été"));
    EXPECT_EQ(json.value("int").toInteger(), -9007199254740993LL);
    EXPECT_DOUBLE_EQ(json.value("huge").toDouble(), 18446744073709551615.0);
    EXPECT_DOUBLE_EQ(json.value("real").toDouble(), 0.25);
    EXPECT_TRUE(json.value("nan").isNull());
    EXPECT_EQ(json.value("date").toString(), QStringLiteral("2026-12-18T09:00:00.000Z"));
    EXPECT_EQ(json.value("data").toString(), QStringLiteral("AAH/"));
    EXPECT_TRUE(json.value("none").isNull());
    EXPECT_EQ(QJsonDocument(json.value("nested").toObject()).toJson(QJsonDocument::Compact),
        QByteArray(R"({"list":[1,"two",false]})"));
    // Exact integers survive the compact text form.
    EXPECT_TRUE(QJsonDocument(json).toJson(QJsonDocument::Compact).contains("-9007199254740993"));
}

TEST(SegmentFormat, LastCharacterAndStrictUtf8)
{
    EXPECT_EQ(segment::withoutLastCharacter(QStringLiteral("NL\n")), QStringLiteral("NL"));
    EXPECT_EQ(segment::withoutLastCharacter(QString()), QString());
    // The emoji takes two UTF-16 units and both must go; removing one would leave half a surrogate
    // pair.
    EXPECT_EQ(segment::withoutLastCharacter(QStringLiteral("a\U0001F600")), QStringLiteral("a"));
    EXPECT_EQ(segment::decodeUtf8("caf\xc3\xa9"), QStringLiteral("café"));
    // The byte c3 announces a second byte that never comes. Strict decoding gives no value here
    // instead of a replacement character.
    EXPECT_FALSE(segment::decodeUtf8("caf\xc3").has_value());
    EXPECT_FALSE(segment::decodeUtf8("\xff\xfe").has_value());
}

TEST(SegmentFormat, BatchBodyAndItsSize)
{
    const QList<QByteArray> messages {R"({"type":"track","event":"a"})", R"({"type":"identify"})"};
    const QString sent = QStringLiteral("2016-05-04T11:07:42.456Z");
    const QByteArray body = segment::batchBody(messages, sent);
    EXPECT_EQ(body,
        QByteArray(
            R"({"batch":[{"type":"track","event":"a"},{"type":"identify"}],"sentAt":"2016-05-04T11:07:42.456Z"})"));
    // The size is known before the body is built, from the total of the message bytes and their
    // number: 28 + 19 for the messages, 1 for the comma and 48 for the frame with its timestamp
    // make 96.
    EXPECT_EQ(segment::batchBodySize(messages.at(0).size() + messages.at(1).size(), 2), body.size());
    EXPECT_EQ(
        segment::batchBody({}, sent), QByteArray(R"({"batch":[],"sentAt":"2016-05-04T11:07:42.456Z"})"));
    EXPECT_EQ(QJsonDocument::fromJson(body).object().value("batch").toArray().size(), 2);
}

TEST(SegmentFormat, RetryAfterInSecondsOrAsADate)
{
    const QDateTime now(QDate(2015, 10, 21), QTime(7, 28, 0), QTimeZone::utc());
    const qint64 limit = 3600 * 1000;
    // No value means that the header was unusable, while 0 means that no wait is left. The date
    // 07:28:30 lies 30 seconds after now, giving 30000. 99999999 seconds is cut to the limit, but
    // a number too large to parse gives no value rather than the limit.
    struct Case
    {
        const char* value;
        std::optional<qint64> expected;
    } cases[] = {
        {"3", 3000},
        {" 120 ", 120000},
        {"0", 0},
        {"Wed, 21 Oct 2015 07:28:30 GMT", 30000},
        {"Wed, 21 Oct 2015 07:00:00 GMT", 0}, // in the past
        {"999999999999999999999", std::nullopt}, // no number of this range
        {"99999999", limit},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(segment::retryAfterMs(c.value, now, limit), c.expected) << c.value;
    }
}
