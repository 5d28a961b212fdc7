#include "analytics/LocalDns.h"
#include "analytics/PublicAddress.h"
#include "foundation/Settings.h"
#include "net/CurlHttpClient.h"
#include "net/HttpClient.h"
#include "support/HttpRecorder.h"
#include "support/TestSupport.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

TEST(PublicAddress, IpAddressRecognition)
{
    for (const char* yes : {"203.0.113.7", "2001:db8::1", "::1", "0.0.0.0"}) {
        EXPECT_TRUE(isIpAddress(QString::fromLatin1(yes))) << yes;
    }
    for (const char* no : {"", "203.0.113", "203.0.113.7/..", "a b", "fe80::1%eth0", "example.com",
             "1.2.3.4:80", ";; connection timed out; no servers could be reached"}) {
        EXPECT_FALSE(isIpAddress(QString::fromLatin1(no))) << no;
    }
}

TEST(PublicAddress, ConfigComesFromTheSettings)
{
    Settings settings;
    settings.set(QStringLiteral("lookup.dig"), QStringLiteral("/opt/dig"));
    settings.set(QStringLiteral("lookup.resolver"), QStringLiteral("ns.example"));
    settings.set(QStringLiteral("lookup.special_name"), QStringLiteral("me.example"));
    settings.set(QStringLiteral("lookup.geolocation_host"), QStringLiteral("geo.example:8080"));
    const auto config = PublicAddressLookup::configFromSettings(settings);
    EXPECT_EQ(config.digProgram, QStringLiteral("/opt/dig"));
    EXPECT_EQ(config.resolver, QStringLiteral("ns.example"));
    EXPECT_EQ(config.specialName, QStringLiteral("me.example"));
    EXPECT_EQ(config.geolocationHost, QStringLiteral("geo.example:8080"));
    EXPECT_EQ(config.countryTimeoutSeconds, 60);
    const auto defaults = PublicAddressLookup::configFromSettings(Settings());
    EXPECT_EQ(defaults.digProgram, QStringLiteral("/usr/bin/dig"));
    EXPECT_EQ(defaults.specialName, QStringLiteral("myip.opendns.com"));
}

class PublicAddressLookupTest : public LocalDnsSuite
{
protected:
    PublicAddressLookup::Config config(const QString& specialName = QStringLiteral("myip.opendns.com")) const
    {
        PublicAddressLookup::Config c;
        c.digProgram = s_dns->digProgram();
        c.resolver = QStringLiteral("127.0.0.1");
        c.specialName = specialName;
        c.geolocationHost = m_geo.hostAndPort();
        return c;
    }

    HttpRecorder m_geo;
    CurlHttpClient m_http;
};

TEST_F(PublicAddressLookupTest, DigGivesWhatItPrintedWithoutTheLineEnd)
{
    ASSERT_TRUE(s_dns->ready());
    EXPECT_EQ(PublicAddressLookup(config(), m_http).retrieveIPAddress(), QLatin1String(LocalDns::kAddress));
    // Exactly three arguments, in order.
    EXPECT_EQ(readFile(s_dns->argumentsFile()), QByteArray("+short\nmyip.opendns.com\n@127.0.0.1\n"));

    EXPECT_EQ(
        PublicAddressLookup(config(QStringLiteral("nobody.test")), m_http).retrieveIPAddress(), QString());

    auto missing = config();
    missing.digProgram = s_home->file(QStringLiteral("no-such-dig"));
    EXPECT_EQ(PublicAddressLookup(missing, m_http).retrieveIPAddress(), QString());
}

TEST_F(PublicAddressLookupTest, CountryIsTheReplyBodyWithoutItsLastCharacter)
{
    struct Case
    {
        const char* name;
        RecordedAnswer answer;
        const char* expected;
    } cases[] = {
        {"code", {200, "NL\n", false}, "NL"},
        {"error status with a body", {404, "Wrong ip\n", false}, "Wrong ip"},
        {"empty body", {200, "", false}, ""},
        {"no UTF-8", {200, "\xff\xfe\n", false}, ""},
        {"no answer", {200, "", true}, ""},
    };
    for (const Case& c : cases) {
        m_geo.clear();
        m_geo.setResponder([&](const RecordedRequest&, int) { return c.answer; });
        EXPECT_EQ(PublicAddressLookup(config(), m_http).retrieveCountry(QStringLiteral("203.0.113.7")),
            QString::fromUtf8(c.expected))
            << c.name;
        ASSERT_GE(m_geo.count(), 1) << c.name; // curl asks again once after a hang-up
        EXPECT_EQ(m_geo.requests().at(0).method, QByteArray("GET"));
        EXPECT_EQ(m_geo.requests().at(0).path, QByteArray("/203.0.113.7/country"));
    }
}

TEST_F(PublicAddressLookupTest, CountryOfAnEmptyOrUnsafeAddress)
{
    m_geo.answerAll(200, "US\n");
    // No address asks about the caller: the path begins with two slashes.
    EXPECT_EQ(PublicAddressLookup(config(), m_http).retrieveCountry(QString()), QStringLiteral("US"));
    ASSERT_EQ(m_geo.count(), 1);
    EXPECT_EQ(m_geo.requests().at(0).path, QByteArray("//country"));

    // What dig printed when it failed, or anything that could change the path, is never sent.
    for (const char* text :
        {"../../admin?x=", "a b", ";; connection timed out; no servers could be reached"}) {
        EXPECT_EQ(PublicAddressLookup(config(), m_http).retrieveCountry(QString::fromLatin1(text)), QString())
            << text;
    }
    EXPECT_EQ(m_geo.count(), 1);
}

TEST_F(PublicAddressLookupTest, CountryWithoutAService)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    auto c = config();
    c.geolocationHost = QStringLiteral("127.0.0.1:%1").arg(port);
    EXPECT_EQ(PublicAddressLookup(c, m_http).retrieveCountry(QStringLiteral("203.0.113.7")), QString());
}
