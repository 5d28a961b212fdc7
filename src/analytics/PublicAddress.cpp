#include "analytics/PublicAddress.h"

#include "analytics/SegmentFormat.h"
#include "foundation/Settings.h"
#include "net/HttpClient.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>

#include <optional>

namespace qv {

PublicAddress& PublicAddress::process()
{
    static PublicAddress values;
    return values;
}

bool isIpAddress(const QString& text)
{
    if (text.isEmpty() || text.size() > 45) {
        return false;
    }
    for (const QChar c : text) {
        const bool allowed = c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F')) || c == QLatin1Char('.')
            || c == QLatin1Char(':');
        if (!allowed) {
            return false;
        }
    }
    // Only the dotted quad counts for IPv4 ("203.0.113" is no address here).
    if (!text.contains(QLatin1Char(':')) && text.count(QLatin1Char('.')) != 3) {
        return false;
    }
    return !QHostAddress(text).isNull();
}

PublicAddressLookup::Config PublicAddressLookup::configFromSettings(const Settings& settings)
{
    Config config;
    config.digProgram = settings.string(QStringLiteral("lookup.dig"));
    config.resolver = settings.string(QStringLiteral("lookup.resolver"));
    config.specialName = settings.string(QStringLiteral("lookup.special_name"));
    config.geolocationHost = settings.string(QStringLiteral("lookup.geolocation_host"));
    return config;
}

PublicAddressLookup::PublicAddressLookup(Config config, HttpClient& http)
    : m_config(std::move(config))
    , m_http(http)
{ }

QString PublicAddressLookup::retrieveIPAddress() const
{
    QProcess dig;
    dig.setProgram(m_config.digProgram);
    dig.setArguments({QStringLiteral("+short"), m_config.specialName, QLatin1Char('@') + m_config.resolver});
    dig.setInputChannelMode(QProcess::ForwardedInputChannel);
    dig.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dig.start(QIODevice::ReadOnly);
    if (!dig.waitForStarted(-1)) {
        return {};
    }
    // The tool's own retries and time-outs bound the wait.
    dig.waitForFinished(-1);
    const QByteArray output = dig.readAllStandardOutput();
    const std::optional<QString> text = segment::decodeUtf8(output);
    return text ? segment::withoutLastCharacter(*text) : QString();
}

QString PublicAddressLookup::retrieveCountry(const QString& ipAddress) const
{
    // The address comes from the network; only an address (or nothing, which
    // asks about the caller) may become part of the path.
    if (!ipAddress.isEmpty() && !isIpAddress(ipAddress)) {
        return {};
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(m_config.geolocationHost, QUrl::StrictMode);
    url.setPath(QLatin1Char('/') + ipAddress + QStringLiteral("/country"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.timeoutSeconds = m_config.countryTimeoutSeconds;

    std::optional<HttpResponse> response;
    QEventLoop loop;
    m_http.send(request, [&](const HttpResponse& answer) {
        response = answer;
        loop.quit();
    });
    if (!response) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!response || response->transportFailed || response->body.isEmpty()) {
        return {};
    }
    const std::optional<QString> text = segment::decodeUtf8(response->body);
    return text ? segment::withoutLastCharacter(*text) : QString();
}

} // namespace qv
