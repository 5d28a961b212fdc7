#pragma once

#include "foundation/Settings.h"

#include <QString>

namespace qv {
class HttpClient;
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
        // The members start with the settings' defaults.
        QString digProgram = Settings::defaultValue(QStringLiteral("lookup.dig"));
        QString resolver = Settings::defaultValue(QStringLiteral("lookup.resolver"));
        QString specialName = Settings::defaultValue(QStringLiteral("lookup.special_name"));
        // Host of the geolocation service, optionally with ":port".
        QString geolocationHost = Settings::defaultValue(QStringLiteral("lookup.geolocation_host"));
        int countryTimeoutSeconds = 60;
    };

    // lookup.dig, lookup.resolver, lookup.special_name, lookup.geolocation_host.
    static Config configFromSettings(const Settings& settings);

    // http: the client for the country request.
    PublicAddressLookup(Config config, HttpClient& http);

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
    HttpClient& m_http;
};

} // namespace qv
