/*
 * Checks PublicAddressLookup from end to end: the address comes from a dig process, the country
 * from an HTTPS request for "/ADDRESS/country". The dig wrapper reaches the suite's dnsmasq, and
 * the TLS front is given the port of a recorder that plays the geolocation service and keeps the
 * requests for the assertions. Results arrive through callbacks after the call has returned, so
 * the tests wait on a captured variable. A failed lookup still answers, with an empty string; a
 * cancelled one stays silent.
 */
#include "analytics/LocalDns.h"
#include "analytics/PublicAddress.h"
#include "analytics/TlsFront.h"
#include "foundation/Settings.h"
#include "net/CurlHttpClient.h"
#include "net/HttpClient.h"
#include "support/HttpRecorder.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

TEST(PublicAddress, IpAddressRecognition)
{
    for (const char* yes : {"203.0.113.7", "2001:db8::1", "::1", "0.0.0.0"}) {
        EXPECT_TRUE(isIpAddress(QString::fromLatin1(yes))) << yes;
    }
    // An address ends up in a request path, so a slash, a blank, a scope such as "%eth0" or a port
    // after a valid address must make the whole text fail.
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
    // Neither of these two was set above, so they show what configFromSettings fills in by itself.
    EXPECT_EQ(config.countryTimeoutSeconds, 60);
    EXPECT_EQ(config.caFile, QString());
    // A second, fresh Settings must not see the values set on the first one: dig is back at
    // /usr/bin/dig, not /opt/dig.
    const auto defaults = PublicAddressLookup::configFromSettings(Settings());
    EXPECT_EQ(defaults.digProgram, QStringLiteral("/usr/bin/dig"));
    EXPECT_EQ(defaults.specialName, QStringLiteral("myip.opendns.com"));
}

// The DNS server and the scratch folder live as long as the suite, while the recorder, the TLS
// front and the HTTP client are made anew for each test, so recorded requests do not carry over.
class PublicAddressLookupTest : public LocalDnsSuite
{
protected:
    PublicAddressLookup::Config config(const QString& specialName = QStringLiteral("myip.opendns.com")) const
    {
        PublicAddressLookup::Config c;
        c.digProgram = s_dns->digProgram();
        c.resolver = QStringLiteral("127.0.0.1");
        c.specialName = specialName;
        c.geolocationHost = m_tls.hostAndPort();
        // Lets the client accept the certificate of the TLS front; without it the country request
        // fails, as CountryWithoutAService shows.
        c.caFile = m_tls.caFile();
        return c;
    }
    // A dig stand-in: a shell script that prints what the test says.
    static QString fakeDig(const QString& name, const QByteArray& script)
    {
        // The folder is shared by the whole suite, so a name used twice overwrites the earlier
        // script.
        const QString path = s_home->file(name);
        writeFile(path, "#!/bin/sh\n" + script + "\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // The answers, which never come before the call returned.
    static QString addressFrom(PublicAddressLookup& lookup, int timeoutMs = 10000)
    {
        // Checked right after the call, the empty optional proves that the callback did not run
        // inside it. A lookup that never calls back yields "(no answer)", which differs from the
        // empty string of a failed one.
        std::optional<QString> address;
        lookup.retrieveIPAddress([&](const QString& answer) { address = answer; });
        EXPECT_FALSE(address.has_value());
        EXPECT_TRUE(waitFor([&] { return address.has_value(); }, timeoutMs));
        return address.value_or(QStringLiteral("(no answer)"));
    }
    static QString countryFrom(PublicAddressLookup& lookup, const QString& ipAddress)
    {
        std::optional<QString> country;
        lookup.retrieveCountry(ipAddress, [&](const QString& answer) { country = answer; });
        EXPECT_FALSE(country.has_value());
        EXPECT_TRUE(waitFor([&] { return country.has_value(); }));
        return country.value_or(QStringLiteral("(no answer)"));
    }

    // Declared before m_tls because members are initialised in this order and m_tls needs the
    // recorder's port.
    HttpRecorder m_geo;
    TlsFront m_tls {s_home->path(), m_geo.port()};
    CurlHttpClient m_http;
};

TEST_F(PublicAddressLookupTest, DigGivesTheAddressItPrintedWithoutTheLineEnd)
{
    ASSERT_TRUE(s_dns->ready());
    PublicAddressLookup lookup(config(), m_http);
    EXPECT_EQ(addressFrom(lookup), QLatin1String(LocalDns::kAddress));
    // Exactly three arguments, in order.
    EXPECT_EQ(readFile(s_dns->argumentsFile()), QByteArray("+short\nmyip.opendns.com\n@127.0.0.1\n"));

    // dnsmasq answers names under ".test" itself and knows no such one, so dig +short prints no
    // address.
    PublicAddressLookup unknown(config(QStringLiteral("nobody.test")), m_http);
    EXPECT_EQ(addressFrom(unknown), QString());

    auto missing = config();
    // A program that cannot be started must still lead to an answer, otherwise the caller would
    // wait forever.
    missing.digProgram = s_home->file(QStringLiteral("no-such-dig"));
    PublicAddressLookup noDig(missing, m_http);
    EXPECT_EQ(addressFrom(noDig), QString());

    // Both, the country of the address found.
    m_geo.answerAll(200, "NL\n");
    std::optional<std::pair<QString, QString>> both;
    // lookUp chains the two steps: the address dig found becomes part of the path the recorder
    // sees below.
    lookup.lookUp([&](const QString& ip, const QString& country) { both = {ip, country}; });
    ASSERT_TRUE(waitFor([&] { return both.has_value(); }));
    EXPECT_EQ(both->first, QLatin1String(LocalDns::kAddress));
    EXPECT_EQ(both->second, QStringLiteral("NL"));
    EXPECT_EQ(m_geo.requests().value(0).path, QByteArray("/203.0.113.7/country"));
}

TEST_F(PublicAddressLookupTest, ASilentResolverNeitherBlocksNorGivesAnErrorAsTheAddress)
{
    // dig's own error text on its standard output...
    SilentResolver quick(s_home->path(), QStringLiteral("dig-quick"), QStringLiteral("+time=1 +tries=1"));
    // Runs the wrapper without the lookup first, to establish that dig really writes its error to
    // standard output, where an address would stand.
    QProcess direct;
    direct.start(quick.digProgram(),
        {QStringLiteral("+short"), QStringLiteral("myip.opendns.com"), QStringLiteral("@127.0.0.1")});
    ASSERT_TRUE(direct.waitForFinished(10000));
    EXPECT_TRUE(direct.readAllStandardOutput().startsWith(";;"));
    // ... is no address.
    auto c = config();
    c.digProgram = quick.digProgram();
    PublicAddressLookup answered(c, m_http);
    EXPECT_EQ(addressFrom(answered), QString());

    // A dig that waits out its own time-outs (15 s) is killed at the time limit;
    // meanwhile the thread goes on.
    SilentResolver silent(s_home->path(), QStringLiteral("dig-silent"));
    c.digProgram = silent.digProgram();
    // Far below dig's own 5 s times 3 tries. An answer after at least 1000 ms, but within the 5 s
    // waited below, can therefore only come from the limit.
    c.digTimeLimitMs = 1000;
    PublicAddressLookup waiting(c, m_http);
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<QString> address;
    waiting.retrieveIPAddress([&](const QString& answer) { address = answer; });
    EXPECT_LT(elapsed.elapsed(), 100);
    // The wrapper's exec keeps the process id it wrote, so this id is dig's own. Waiting for it
    // ensures that the timer below is tried while dig is really running.
    ASSERT_TRUE(waitFor([&] { return silent.digRunning(); }));
    bool timerRan = false;
    // A zero timer fires only from the event loop, so it would not run if the lookup held the
    // thread.
    QTimer::singleShot(0, [&] { timerRan = true; });
    EXPECT_TRUE(waitFor([&] { return timerRan; }, 100));
    EXPECT_FALSE(address.has_value());
    ASSERT_TRUE(waitFor([&] { return address.has_value(); }, 5000));
    EXPECT_GE(elapsed.elapsed(), 1000);
    EXPECT_EQ(*address, QString());
    EXPECT_TRUE(waitFor([&] { return !silent.digRunning(); }));

    // A lookup dropped while dig runs never answers, and its dig ends.
    PublicAddressLookup dropped(c, m_http);
    bool answeredAfterCancel = false;
    dropped.lookUp([&](const QString&, const QString&) { answeredAfterCancel = true; });
    // The pid file still names the previous dig, just seen to end, so this turns true only once
    // the new dig has started.
    ASSERT_TRUE(waitFor([&] { return silent.digRunning(); }));
    dropped.cancel();
    EXPECT_TRUE(waitFor([&] { return !silent.digRunning(); }));
    // Waits out the full 1200 ms, longer than the 1000 ms limit, so that an answer left over from
    // the time limit would show up.
    waitFor([] { return false; }, 1200);
    EXPECT_FALSE(answeredAfterCancel);
}

TEST_F(PublicAddressLookupTest, CountryIsOnlyTwoLettersOfASuccessfulAnswer)
{
    ASSERT_TRUE(m_tls.ready());
    // The status and the size count as well as the text: 404 with "NL" is refused, and so is "NL"
    // with 63 blanks (65 bytes), although trimming would leave a code. "\xc3\x9cK" is two letters
    // in UTF-8, but the first is not ASCII.
    struct Case
    {
        const char* name;
        RecordedAnswer answer;
        const char* expected;
    } cases[] = {
        {"code", {200, "NL\n", false}, "NL"},
        {"lower case in white space", {200, " nl \r\n", false}, "NL"},
        {"too many requests", {429, "Too Many Requests", false}, ""},
        {"an error with a code", {404, "NL\n", false}, ""},
        {"an error page", {200, "<html><body>Wrong ip</body></html>", false}, ""},
        {"40 KiB", {200, QByteArray(40 * 1024, 'A'), false}, ""},
        {"65 bytes around a code", {200, "NL" + QByteArray(63, ' '), false}, ""},
        {"three letters", {200, "NLD\n", false}, ""},
        {"a digit", {200, "N1\n", false}, ""},
        {"no ASCII", {200, "\xc3\x9cK\n", false}, ""},
        {"empty body", {200, "", false}, ""},
        {"no answer", {200, "", true}, ""},
    };
    PublicAddressLookup lookup(config(), m_http);
    for (const Case& c : cases) {
        // Drops the requests of the case before, so that at(0) below belongs to this one.
        m_geo.clear();
        m_geo.setResponder([&](const RecordedRequest&, int) { return c.answer; });
        LogCapture log;
        EXPECT_EQ(countryFrom(lookup, QStringLiteral("203.0.113.7")), QString::fromUtf8(c.expected))
            << c.name;
        ASSERT_GE(m_geo.count(), 1) << c.name; // curl asks again once after a hang-up
        EXPECT_EQ(m_geo.requests().at(0).method, QByteArray("GET"));
        EXPECT_EQ(m_geo.requests().at(0).path, QByteArray("/203.0.113.7/country"));
        // A refusal is one short line, whatever the answer's size.
        const QStringList refusals = log.lines().filter(QStringLiteral("gave no country"));
        // *c.expected is the first character: 'N' for a code, so no refusal is expected, and the
        // terminating zero for "", so exactly one.
        EXPECT_EQ(refusals.size(), *c.expected ? 0 : 1) << c.name;
        for (const QString& line : refusals) {
            EXPECT_LT(line.size(), 300) << c.name;
        }
    }
    // The refusal names the status and shows the start of the body.
    LogCapture log;
    m_geo.answerAll(429, "Too Many Requests");
    countryFrom(lookup, QStringLiteral("203.0.113.7"));
    EXPECT_TRUE(log.contains(QStringLiteral("status 429, 17 bytes: \"Too Many Requests\"")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(PublicAddressLookupTest, DigsOutputUpToItsFirstLineEndIsTheAddress)
{
    struct Case
    {
        const char* name;
        // The doubled backslash leaves "\n" for the shell's printf, which turns it into the line
        // end. Only the first line is considered: an address on the second does not make up for a
        // name on the first.
        const char* script;
        const char* expected;
    } cases[] = {
        {"no line end", "printf '203.0.113.77'", "203.0.113.77"},
        {"a line end", "printf '203.0.113.77\\n'", "203.0.113.77"},
        {"IPv6 without a line end", "printf '2001:db8::77'", "2001:db8::77"},
        {"two addresses", "printf '203.0.113.77\\n203.0.113.78\\n'", "203.0.113.77"},
        {"a name first", "printf 'me.example.\\n203.0.113.77\\n'", ""},
        {"an address and more", "printf '203.0.113.77 x'", ""},
        {"nothing", "true", ""},
    };
    // Gives each script a file of its own, dig-0 to dig-6.
    int index = 0;
    for (const Case& c : cases) {
        auto dig = config();
        dig.digProgram = fakeDig(QStringLiteral("dig-%1").arg(index++), c.script);
        PublicAddressLookup lookup(dig, m_http);
        EXPECT_EQ(addressFrom(lookup), QLatin1String(c.expected)) << c.name;
    }

    // 20 MB of errors: read to the end, and one short log line.
    auto noisy = config();
    // The script writes its errors before the address. That is far more than a pipe holds, so if
    // standard error were not drained, the script would block and never get to print the address.
    noisy.digProgram = fakeDig(
        QStringLiteral("dig-noisy"), "head -c 20000000 /dev/zero | tr '\\0' 'e' >&2\nprintf '203.0.113.77'");
    PublicAddressLookup lookup(noisy, m_http);
    LogCapture log;
    EXPECT_EQ(addressFrom(lookup), QStringLiteral("203.0.113.77"));
    const QStringList lines = log.lines().filter(QStringLiteral("dig"));
    ASSERT_EQ(lines.size(), 1) << log.lines().join(QLatin1Char('\n')).left(1000).toStdString();
    EXPECT_TRUE(lines.at(0).contains(QStringLiteral("20000000 bytes"))) << lines.at(0).toStdString();
    EXPECT_LT(lines.at(0).size(), 400);
}

TEST_F(PublicAddressLookupTest, CountryOfAnEmptyOrUnsafeAddress)
{
    m_geo.answerAll(200, "US\n");
    PublicAddressLookup lookup(config(), m_http);
    // No address asks about the caller: the path begins with two slashes.
    EXPECT_EQ(countryFrom(lookup, QString()), QStringLiteral("US"));
    // Stops here when nothing was recorded, since at(0) needs an element.
    ASSERT_EQ(m_geo.count(), 1);
    EXPECT_EQ(m_geo.requests().at(0).path, QByteArray("//country"));

    // What dig printed when it failed, or anything that could change the path, is never sent.
    for (const char* text :
        {"../../admin?x=", "a b", ";; connection timed out; no servers could be reached"}) {
        // Refused texts are answered too, with an empty country and, as countryFrom checks, after
        // the call returned.
        EXPECT_EQ(countryFrom(lookup, QString::fromLatin1(text)), QString()) << text;
    }
    // Still the one request made for the empty address: the three texts were turned down before
    // anything was sent.
    EXPECT_EQ(m_geo.count(), 1);
}

TEST_F(PublicAddressLookupTest, CountryWithoutAService)
{
    // Listening on port 0 picks a free port; once closed, nothing listens there and the connection
    // is refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    auto c = config();
    c.geolocationHost = QStringLiteral("127.0.0.1:%1").arg(port);
    PublicAddressLookup lookup(c, m_http);
    EXPECT_EQ(countryFrom(lookup, QStringLiteral("203.0.113.7")), QString());

    // A service whose certificate no CA of the client's vouches for is none.
    m_geo.answerAll(200, "NL\n");
    auto untrusted = config();
    untrusted.caFile.clear();
    PublicAddressLookup unverified(untrusted, m_http);
    EXPECT_EQ(countryFrom(unverified, QStringLiteral("203.0.113.7")), QString());
    // The recorder saw nothing, so the client gave up during the TLS handshake, before sending the
    // address.
    EXPECT_EQ(m_geo.count(), 0);
}
