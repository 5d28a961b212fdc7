#pragma once

#include <QString>

namespace qv {
class HttpClient;
class Settings;
} // namespace qv

namespace qv {

// The machine's public address and its country: process-wide values that
// every analytics request carries. Both are the empty text until the network
// is first reported reachable; the analytics queue refreshes them at every
// change to reachable. Main thread only.
struct PublicAddress
{
    QString ipAddress;
    QString country;

    // The process's values (what QAgent's ipAddress and country read).
    static PublicAddress& process();
};

// True for a numeric IPv4 or IPv6 address (no scope, no port, no name).
bool isIpAddress(const QString& text);

// Asks a public DNS resolver for the machine's public address and a
// geolocation service for that address's country. Both calls block the
// calling thread until they end; every failure gives the empty text.
class PublicAddressLookup
{
public:
    struct Config
    {
        QString digProgram = QStringLiteral("/usr/bin/dig");
        QString resolver = QStringLiteral("resolver1.opendns.com");
        QString specialName = QStringLiteral("myip.opendns.com");
        // Host of the geolocation service, optionally with ":port".
        QString geolocationHost = QStringLiteral("ipinfo.io");
        int countryTimeoutSeconds = 60;
    };

    // lookup.dig, lookup.resolver, lookup.special_name, lookup.geolocation_host.
    static Config configFromSettings(const Settings& settings);

    // http: the client for the country request; HttpClient::shared() when null.
    explicit PublicAddressLookup(Config config, HttpClient* http = nullptr);

    // Runs `dig +short NAME @RESOLVER` (no shell, no time limit of its own)
    // and gives what it printed less its final line end.
    QString retrieveIPAddress() const;

    // GET http://HOST/ADDRESS/country; the reply body less its final line end,
    // whatever the status. An address that is neither empty nor an IP address
    // is never put into the request and gives the empty text.
    QString retrieveCountry(const QString& ipAddress) const;

    const Config& config() const { return m_config; }

private:
    Config m_config;
    HttpClient* m_http;
};

} // namespace qv
