#pragma once

#include "foundation/Settings.h"
#include "net/HttpClient.h"

#include <QJsonObject>
#include <QString>
#include <QTimeZone>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace qv {
class Clock;
struct PublicAddress;
} // namespace qv

namespace qv {

// What a QSegmentTracker works with. The client, the clock and the address are
// required; the rest left empty takes the system's own.
struct SegmentTrackerEnvironment
{
    HttpClient* http = nullptr; // required: the client requests go through
    const Clock* clock = nullptr; // required: the time of each request
    std::optional<QTimeZone> timeZone; // the system's time zone
    QString baseUrl; // empty: the default of analytics.base_url
    std::function<bool()> analyticsDisabled; // the user default "disableAnalytics", read afresh
    const PublicAddress* publicAddress = nullptr; // required: the address and country sent
    QString anonymousIdPath; // locations::anonymousIdPath()
};

// The client of the analytics service (the Segment HTTP API): turns identify
// and track calls into POST requests of JSON bodies, sends them without
// waiting and hands the outcome to the caller on the main thread, after the
// sending call has returned.
//
// Each body carries "context" ("ip" and "library" = segmentio-simple 0.1.0)
// and a "timestamp"; traits and properties get "ip" and "country" from the
// public address, replacing the caller's. A track call without a user (or
// with the empty one) is sent with the anonymous identifier kept in
// "segmentio.anonymousId". Values without a JSON form are sent in the form
// SegmentFormat.h describes (dates as ISO 8601 text, data as Base64 text).
//
// With the user default "disableAnalytics" set, calls are dropped: nothing is
// sent and no handler runs. The write key goes only into the Authorization
// header; it is never logged.
class QSegmentTracker
{
public:
    // The response: status 0 when no answer came; body; transportFailed and
    // errorText describe a transfer that got no answer.
    using CompletionHandler = std::function<void(const HttpResponse& response)>;

    using Environment = SegmentTrackerEnvironment;

    static constexpr int kTimeoutSeconds = 60;

    // initWithToken: (the process's one is Services::tracker()).
    explicit QSegmentTracker(Secret token, Environment environment = {});

    // The environment for these settings (analytics.base_url; the write key aside).
    static Environment environmentFromSettings(const Settings& settings);

    void identifyUser(const QString& user, const QVariantMap& traits, CompletionHandler handler = {});
    void trackEvent(const QString& event, const std::optional<QString>& user, const QVariantMap& properties,
        CompletionHandler handler = {});

    HttpRequest requestForIdentification(const QString& user, const QVariantMap& traits) const;
    HttpRequest requestForTrackingEvent(
        const QString& event, const std::optional<QString>& user, const QVariantMap& properties) const;

    // {"ip": current address, "library": {"name": "segmentio-simple", "version": "0.1.0"}}
    QJsonObject context() const;

    // The identifier of anonymous track calls: the file's content, else a new
    // UUID written to it (a failed write still gives the new identifier).
    QString anonymousId() const;

    // The handler used when a caller gives none: logs an error status.
    static void defaultCompletionHandler(const HttpResponse& response);

private:
    bool disabled() const;
    QVariantMap withAddress(QVariantMap values) const;
    HttpRequest makeRequest(const char* path, const QJsonObject& body) const;
    void send(HttpRequest request, CompletionHandler handler);

    Secret m_token;
    HttpClient* m_http;
    const Clock* m_clock;
    QTimeZone m_timeZone;
    QString m_baseUrl;
    std::function<bool()> m_analyticsDisabled;
    const PublicAddress* m_publicAddress;
    QString m_anonymousIdPath;
};

} // namespace qv
