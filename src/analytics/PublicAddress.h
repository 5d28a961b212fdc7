#pragma once

#include "foundation/Settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QProcess;

namespace qv {
class HttpClient;
struct HttpResponse;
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

// The country code of a geolocation answer: a 200 whose body, at most 64
// bytes, is two ASCII letters once white space is trimmed (uppercased). Empty
// for anything else, with why in refusal (a short excerpt of the body at most).
QString countryInAnswer(const HttpResponse& response, QString* refusal = nullptr);

// Asks a public DNS resolver for the machine's public address and a
// geolocation service for that address's country, without blocking: dig runs
// as a child process with a time limit (it is killed when it runs over), the
// country is an ordinary transfer of the HTTP client, and the answers come
// back on the calling thread through the event loop. Every failure gives the
// empty text. One lookup at a time: starting one drops the one running, and
// ending the object drops it too (its handler never runs).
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
        // A CA bundle for the geolocation service; empty: the system's.
        QString caFile;
        int countryTimeoutSeconds = 60;
        // dig is killed after this long (its own retries take up to 15 s).
        int digTimeLimitMs = 5000;
    };

    using AddressHandler = std::function<void(const QString& ipAddress)>;
    using CountryHandler = std::function<void(const QString& country)>;
    using LookupHandler = std::function<void(const QString& ipAddress, const QString& country)>;

    // lookup.dig, lookup.resolver, lookup.special_name, lookup.geolocation_host, lookup.ca_file.
    static Config configFromSettings(const Settings& settings);

    // http: the client for the country request.
    PublicAddressLookup(Config config, HttpClient& http);
    ~PublicAddressLookup();
    PublicAddressLookup(const PublicAddressLookup&) = delete;
    PublicAddressLookup& operator=(const PublicAddressLookup&) = delete;

    // The address, then the country of that address; done gets both.
    void lookUp(LookupHandler done);

    // Runs `dig +short NAME @RESOLVER` (no shell) and gives what it printed
    // up to its first line end (or all of it, without one) when that is an
    // IPv4 or IPv6 address, and the empty text for anything else (dig's own
    // error messages, a name, nothing, a dig that cannot start or runs over
    // its time). What dig writes to its error output is logged once it ends,
    // cut to its first 200 bytes.
    void retrieveIPAddress(AddressHandler done);

    // GET https://HOST/ADDRESS/country; the country code of the answer
    // (countryInAnswer), else the empty text and one log line. An address that
    // is neither empty nor an IP address is never put into the request and
    // gives the empty text.
    void retrieveCountry(const QString& ipAddress, CountryHandler done);

    // Drops the lookup running, if any: its handler never runs.
    void cancel();

    const Config& config() const { return m_config; }

private:
    struct ProcessRelease
    {
        void operator()(QProcess* process) const;
    };

    void keepDigErrors(QProcess& dig);
    void digEnded(bool usable);
    // Runs the handler from the event loop, unless this lookup is dropped first.
    void later(std::function<void()> function);

    Config m_config;
    HttpClient& m_http;
    std::unique_ptr<QProcess, ProcessRelease> m_dig;
    QByteArray m_digOutput;
    QByteArray m_digErrors;
    qint64 m_digErrorBytes = 0;
    AddressHandler m_addressHandler;
    std::optional<quint64> m_countryTransfer;
    // Parent of deferred calls; replaced when a lookup is dropped.
    std::unique_ptr<QObject> m_context;
};

} // namespace qv
