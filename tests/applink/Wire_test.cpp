#include "AppLinkFixture.h"
#include "applink/AgentCalls.h"
#include "support/TestSupport.h"
#include "wire/Frame.h"
#include "wire/Message.h"
#include "wire/PropertyList.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtEndian>

#include <gtest/gtest.h>

namespace qv::wire {
namespace {

QByteArray header(quint32 length)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

QByteArray rawFrame(const QByteArray& body)
{
    return header(static_cast<quint32>(body.size())) + body;
}

QVariantMap everyValueType()
{
    return {
        {QStringLiteral("text"), QStringLiteral("Grüße, \"quoted\"\n")},
        {QStringLiteral("yes"), true},
        {QStringLiteral("no"), false},
        {QStringLiteral("signed"), qint64(-9000000000)},
        {QStringLiteral("unsigned"), quint64(1) << 40},
        {QStringLiteral("real"), 2.5},
        {QStringLiteral("date"), QDateTime(QDate(2026, 12, 18), QTime(9, 30, 15), QTimeZone::utc())},
        {QStringLiteral("data"), QByteArray("\0\x01\xff", 3)},
        {QStringLiteral("list"), QVariantList {1, QStringLiteral("two"), QVariantList {}}},
        {QStringLiteral("record"), QVariantMap {{QStringLiteral("title"), QStringLiteral("Standup")}}},
    };
}

TEST(Frame, RoundTripsEveryValueTypeFedByteByByte)
{
    const QVariantMap message = encodeCall({QStringLiteral("uploadContent:forUserID:meetingID:"),
        {{QStringLiteral("uploadContent"), QVariantList {everyValueType()}}}, std::nullopt});
    const auto frame = encodeFrame(message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(qFromBigEndian<quint32>(frame->constData()), static_cast<quint32>(frame->size() - 4));
    EXPECT_TRUE(frame->mid(4).startsWith("bplist00"));

    FrameReader reader;
    QVariantMap decoded;
    for (qsizetype i = 0; i < frame->size(); ++i) {
        ASSERT_EQ(reader.next(&decoded), FrameReader::Status::NeedMore) << "at byte " << i;
        reader.feed(frame->constData() + i, 1);
    }
    ASSERT_EQ(reader.next(&decoded), FrameReader::Status::Frame);
    const QVariantMap item = decoded.value(QStringLiteral("arguments"))
                                 .toMap()
                                 .value(QStringLiteral("uploadContent"))
                                 .toList()
                                 .value(0)
                                 .toMap();
    const QVariantMap expected = everyValueType();
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (it.key() == QLatin1String("unsigned")) {
            EXPECT_EQ(item.value(it.key()).toULongLong(), it.value().toULongLong());
        } else {
            EXPECT_EQ(item.value(it.key()), it.value()) << it.key().toStdString();
        }
    }
    EXPECT_EQ(reader.next(&decoded), FrameReader::Status::NeedMore);
    EXPECT_EQ(reader.pendingBytes(), 0);
}

TEST(Frame, ManyFramesInOneFeedComeOutInOrder)
{
    QByteArray stream;
    for (int i = 0; i < 500; ++i) {
        stream += *encodeFrame(encodeReply({i, i * 2}));
    }
    FrameReader reader;
    // Two uneven feeds: one ends inside a header, the rest completes it.
    reader.feed(stream.left(stream.size() / 3 + 1));
    reader.feed(stream.mid(stream.size() / 3 + 1));
    QVariantMap frame;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(reader.next(&frame), FrameReader::Status::Frame);
        EXPECT_EQ(frame.value(QStringLiteral("replyTo")).toLongLong(), i);
    }
    EXPECT_EQ(reader.next(&frame), FrameReader::Status::NeedMore);
}

TEST(Frame, UnreadableStreamsAreFatalForGood)
{
    const QByteArray goodFrame = *encodeFrame({{QStringLiteral("selector"), QStringLiteral("handshake")}});
    const QByteArray xmlDictionary = *plist::serialize(
        QVariantMap {{QStringLiteral("selector"), QStringLiteral("handshake")}}, plist::Format::Xml);
    const QByteArray binaryList = *plist::serialize(QVariantList {1, 2}, plist::Format::Binary);
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"length zero", header(0)},
        {"length over the limit", header(kMaxFrameLength + 1)},
        {"largest length", header(0xffffffffu) + "bplist00"},
        {"garbage body", rawFrame("this is no property list at all")},
        {"truncated binary plist", rawFrame(goodFrame.mid(4, goodFrame.size() - 8))},
        {"XML instead of binary", rawFrame(xmlDictionary)},
        {"list at the root", rawFrame(binaryList)},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes);
        QVariantMap frame;
        EXPECT_EQ(reader.next(&frame), FrameReader::Status::Fatal) << c.name;
        EXPECT_FALSE(reader.error().isEmpty()) << c.name;
        reader.feed(goodFrame);
        EXPECT_EQ(reader.next(&frame), FrameReader::Status::Fatal) << c.name << ": reads on after the fault";
    }
}

TEST(Frame, KeysWithANulAreReadWholeNotFatalToTheProcess)
{
    // libplist aborts on such dictionary keys: it never sees the NUL itself.
    const QByteArray asciiKey = QByteArray::fromHex("62706c6973743030d201020304536100625873656c6563746f720959"
                                                    "68616e647368616b65080d111a1b00000000000001010000"
                                                    "00000000000500000000000000000000000000000025");
    const QByteArray utf16Key = QByteArray::fromHex("62706c6973743030d2010203045873656c6563746f726200e9000059"
                                                    "68616e647368616b6509080d161b25000000000000010100"
                                                    "0000000000000500000000000000000000000000000026");
    const std::pair<QByteArray, QString> cases[] = {
        {asciiKey, QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")},
        {utf16Key, QStringLiteral("\u00e9") + QChar(u'\0')},
    };
    for (const auto& [body, key] : cases) {
        FrameReader reader;
        reader.feed(rawFrame(body));
        QVariantMap frame;
        ASSERT_EQ(reader.next(&frame), FrameReader::Status::Frame);
        EXPECT_EQ(frame.value(key), QVariant(true));
        EXPECT_EQ(frame.value(QStringLiteral("selector")), QStringLiteral("handshake"));
    }
}

TEST(Frame, LargestFrameIsAcceptedByTheLengthRule)
{
    FrameReader reader;
    reader.feed(header(kMaxFrameLength));
    QVariantMap frame;
    EXPECT_EQ(reader.next(&frame), FrameReader::Status::NeedMore);
}

TEST(Frame, ValuesWithoutPropertyListFormAreNotEncoded)
{
    QString error;
    EXPECT_FALSE(encodeFrame({{QStringLiteral("value"), QVariant()}}, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(Message, SelectorLabels)
{
    EXPECT_EQ(selectorLabels(QStringLiteral("handshake")), QStringList {});
    EXPECT_EQ(selectorLabels(QStringLiteral("setInMeeting:")), QStringList {QStringLiteral("setInMeeting")});
    EXPECT_EQ(selectorLabels(QStringLiteral("uploadContent:forUserID:meetingID:")),
        (QStringList {
            QStringLiteral("uploadContent"), QStringLiteral("forUserID"), QStringLiteral("meetingID")}));
}

TEST(Message, DecodesCallsRepliesAndNamesWhatIsWrong)
{
    const QVariantMap withReply = encodeCall({QStringLiteral("agentUpcomingMeetings:"), {}, 7});
    const auto call = std::get<Call>(decodeMessage(withReply));
    EXPECT_EQ(call.selector, QStringLiteral("agentUpcomingMeetings:"));
    EXPECT_TRUE(call.arguments.isEmpty());
    EXPECT_EQ(call.replyID, 7);
    EXPECT_FALSE(withReply.contains(QStringLiteral("arguments")));

    const auto reply = std::get<Reply>(decodeMessage(encodeReply({7, QVariantList {}})));
    EXPECT_EQ(reply.replyTo, 7);
    EXPECT_EQ(reply.value, QVariant(QVariantList {}));
    EXPECT_FALSE(std::get<Reply>(decodeMessage(encodeReply({8, QVariant()}))).value.isValid());

    const QVariantMap bad[] = {
        {},
        {{QStringLiteral("selector"), 12}},
        {{QStringLiteral("selector"), QString()}},
        {{QStringLiteral("selector"), QStringLiteral("handshake")},
            {QStringLiteral("arguments"), QVariantList {}}},
        {{QStringLiteral("selector"), QStringLiteral("agentUpcomingMeetings:")},
            {QStringLiteral("replyID"), QStringLiteral("7")}},
        {{QStringLiteral("replyTo"), QStringLiteral("7")}},
    };
    for (const QVariantMap& frame : bad) {
        EXPECT_TRUE(std::holds_alternative<BadMessage>(decodeMessage(frame)))
            << describeValue(frame).toStdString();
    }
}

struct DispatchCase
{
    const char* selector;
    QVariantMap arguments;
    const char* expected; // the recorded call, or nullptr when it must be dropped
};

TEST(AgentCalls, EverySelectorChecksItsArguments)
{
    const QVariantMap meeting {{QStringLiteral("id"), QStringLiteral("m1")}};
    const QString t = QStringLiteral("t");
    const DispatchCase cases[] = {
        {"handshake", {}, "handshake"},
        {"handshake", {{QStringLiteral("extra"), 1}}, "handshake"},
        {"setInMeeting:", {{QStringLiteral("setInMeeting"), true}}, "setInMeeting: true"},
        {"setInMeeting:", {{QStringLiteral("setInMeeting"), 1}}, nullptr},
        {"setInMeeting:", {}, nullptr},
        {"updateUpcomingMeetings:", {{QStringLiteral("updateUpcomingMeetings"), QVariantList {meeting}}},
            "updateUpcomingMeetings: ({id = m1})"},
        {"updateUpcomingMeetings:", {{QStringLiteral("updateUpcomingMeetings"), QVariantList {t}}}, nullptr},
        {"updateUpcomingMeetings:", {{QStringLiteral("updateUpcomingMeetings"), meeting}}, nullptr},
        {"setNextAgendaPoint:", {}, "setNextAgendaPoint: (null)"},
        {"setNextAgendaPoint:", {{QStringLiteral("setNextAgendaPoint"), meeting}},
            "setNextAgendaPoint: {id = m1}"},
        {"setNextAgendaPoint:", {{QStringLiteral("setNextAgendaPoint"), t}}, nullptr},
        {"setHasAgendaTimes:usesNotifications:",
            {{QStringLiteral("setHasAgendaTimes"), true}, {QStringLiteral("usesNotifications"), false}},
            "setHasAgendaTimes:usesNotifications: true false"},
        {"setHasAgendaTimes:usesNotifications:", {{QStringLiteral("setHasAgendaTimes"), true}}, nullptr},
        {"uploadContent:forUserID:meetingID:",
            {{QStringLiteral("uploadContent"), QVariantList {meeting}},
                {QStringLiteral("forUserID"), QStringLiteral("u")},
                {QStringLiteral("meetingID"), QStringLiteral("m")}},
            "uploadContent:forUserID:meetingID: ({id = m1}) u m"},
        {"uploadContent:forUserID:meetingID:",
            {{QStringLiteral("uploadContent"), QVariantList {}},
                {QStringLiteral("forUserID"), QStringLiteral("u")}},
            nullptr},
        {"cancelUploadForMeetingID:", {{QStringLiteral("cancelUploadForMeetingID"), QStringLiteral("m")}},
            "cancelUploadForMeetingID: m"},
        {"cancelUploadForMeetingID:", {{QStringLiteral("cancelUploadForMeetingID"), QByteArray("m")}},
            nullptr},
        {"terminateWhenPossible", {}, "terminateWhenPossible"},
        {"setIsLoggedIn:", {{QStringLiteral("setIsLoggedIn"), false}}, "setIsLoggedIn: false"},
        {"setUserStorageUsage:limit:",
            {{QStringLiteral("setUserStorageUsage"), qint64(5)}, {QStringLiteral("limit"), qint64(1) << 40}},
            "setUserStorageUsage:limit: 5 1099511627776"},
        {"setUserStorageUsage:limit:",
            {{QStringLiteral("setUserStorageUsage"), 5.5}, {QStringLiteral("limit"), qint64(1)}}, nullptr},
        {"identifyUser:withTraits:",
            {{QStringLiteral("identifyUser"), QStringLiteral("u")}, {QStringLiteral("withTraits"), meeting}},
            "identifyUser:withTraits: u {id = m1}"},
        {"identifyUser:withTraits:", {{QStringLiteral("identifyUser"), QStringLiteral("u")}}, nullptr},
        {"trackEvent:user:properties:",
            {{QStringLiteral("trackEvent"), QStringLiteral("e")},
                {QStringLiteral("properties"), QVariantMap {}}},
            "trackEvent:user:properties: e (null) {}"},
        {"trackEvent:user:properties:",
            {{QStringLiteral("trackEvent"), QStringLiteral("e")}, {QStringLiteral("user"), 3},
                {QStringLiteral("properties"), QVariantMap {}}},
            nullptr},
        {"agentLog:debug:error:",
            {{QStringLiteral("agentLog"), QStringLiteral("hi")}, {QStringLiteral("debug"), true},
                {QStringLiteral("error"), false}},
            "agentLog:debug:error: hi true false"},
        {"agentLog:debug:error:", {{QStringLiteral("agentLog"), QStringLiteral("hi")}}, nullptr},
        {"noSuchOperation:", {}, nullptr},
        {"setInMeeting", {{QStringLiteral("setInMeeting"), true}}, nullptr},
    };
    for (const DispatchCase& c : cases) {
        test::RecordingAgent agent;
        QString error;
        const bool ok
            = dispatchAgentCall({QLatin1String(c.selector), c.arguments, std::nullopt}, agent, &error);
        const std::string label = std::string(c.selector) + " " + describeValue(c.arguments).toStdString();
        if (c.expected) {
            EXPECT_TRUE(ok) << label << ": " << error.toStdString();
            EXPECT_EQ(agent.calls, QStringList {QLatin1String(c.expected)}) << label;
        } else {
            EXPECT_FALSE(ok) << label;
            EXPECT_FALSE(error.isEmpty()) << label;
            EXPECT_TRUE(agent.calls.isEmpty()) << label;
        }
    }
    EXPECT_EQ(agentSelectors().size(), 14);
}

} // namespace
} // namespace qv::wire
