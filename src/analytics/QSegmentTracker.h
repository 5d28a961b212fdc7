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
    std::optional<QTimeZone> timeZone; // the system's time zone (context "timezone")
    QString locale; // the system's locale, as "en-US" (context "locale")
    QString baseUrl; // empty: the default of analytics.base_url
    std::function<bool()> analyticsDisabled; // the user default "disableAnalytics", read afresh
    const PublicAddress* publicAddress = nullptr; // required: the address and country sent
    QString anonymousIdPath; // locations::anonymousIdPath()
};

// The public address and country a call carries.
struct SegmentPlace
{
    QString ipAddress;
    QString country;
};

// What stays the same on every try of one call: the moment it was made (in
// the wire form, segment::timestamp), the message identifier the service
// drops duplicates by (a UUID) and, once known, the place it was made at
// (none: the public address current when the call is sent).
struct SegmentStamp
{
    QString timestamp;
    QString messageId;
    std::optional<SegmentPlace> place;

    bool isEmpty() const { return timestamp.isEmpty() || messageId.isEmpty(); }
};

// The client of the analytics service (the Segment HTTP API): turns identify
// and track calls into POST requests of JSON bodies, sends them without
// waiting and hands the outcome to the caller on the main thread, after the
// sending call has returned.
//
// Each body carries "context" (see context()), "integrations" (empty: every
// destination the source has), a "timestamp" (the moment of
// the call, in UTC with milliseconds) and a "sentAt" (the moment the request
// is made; a batch has one for all its members); traits and properties get
// "ip" and "country" from the call's place, replacing the caller's. A track
// call without a user (or with the empty one) is sent with the anonymous
// identifier kept in "segmentio.anonymousId"; an identify carries that
// identifier beside the user. Values without a JSON form are sent in the
// form SegmentFormat.h describes (dates as ISO 8601 text, data as Base64 text).
//
// Each body also carries the call's "messageId"; a call sent again (after a
// failure, a restart) carries the stamp it was first given, so the service
// counts it once. Several queued calls go out together as one batch
// (/v1/batch): their bodies, each with its "type", in {"batch": [...]}.
//
// With the user default "disableAnalytics" set, or without a write key,
// calls are dropped: nothing is sent and no handler runs. The write key goes
// only into the Authorization header; it is never logged.
class QSegmentTracker
{
public:
    // The response: status 0 when no answer came; body; transportFailed and
    // errorText describe a transfer that got no answer.
    using CompletionHandler = std::function<void(const HttpResponse& response)>;

    using Environment = SegmentTrackerEnvironment;

    static constexpr int kTimeoutSeconds = 60;
    // Segment answers a small JSON object; a longer answer fails its request.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    // initWithToken: (the process's one is Services::tracker()).
    explicit QSegmentTracker(Secret token, Environment environment = {});

    // The environment for these settings (analytics.base_url; the write key aside).
    static Environment environmentFromSettings(const Settings& settings);

    // Whether calls can go out at all: there is a write key.
    bool hasWriteKey() const { return !m_token.isEmpty(); }
    // The write key, once it is had (from the Secret Service, after start-up).
    void setWriteKey(Secret token) { m_token = std::move(token); }

    // A stamp for a call made now (the place left to the caller).
    SegmentStamp newStamp() const;

    // Whether the user has opted out (the user default "disableAnalytics").
    bool isDisabled() const;

    // An empty stamp stands for newStamp(). They return whether the call was
    // sent (false: disabled or no write key; the handler never runs).
    bool identifyUser(const QString& user, const QVariantMap& traits, CompletionHandler handler = {},
        const SegmentStamp& stamp = {});
    bool trackEvent(const QString& event, const std::optional<QString>& user, const QVariantMap& properties,
        CompletionHandler handler = {}, const SegmentStamp& stamp = {});
    // Sends batchMessage()s as one batch.
    bool sendBatch(const QList<QByteArray>& messages, CompletionHandler handler);

    HttpRequest requestForIdentification(
        const QString& user, const QVariantMap& traits, const SegmentStamp& stamp = {}) const;
    HttpRequest requestForTrackingEvent(const QString& event, const std::optional<QString>& user,
        const QVariantMap& properties, const SegmentStamp& stamp = {}) const;
    HttpRequest requestForBatch(const QList<QByteArray>& messages) const;

    // One call as a member of a batch: the body of its own request (with the
    // place added) and "type" ("identify" or "track"), without "sentAt", in
    // compact JSON.
    QByteArray batchMessage(const QString& user, const QVariantMap& traits, const SegmentStamp& stamp) const;
    QByteArray batchMessage(const QString& event, const std::optional<QString>& user,
        const QVariantMap& properties, const SegmentStamp& stamp) const;

    // Segment's common context fields: "ip" (the place's, else the current
    // address), "library" (quorvandel-agent and its version), "app" (name,
    // version, build, namespace), "os" (name, version), "locale", "timezone".
    QJsonObject context(const std::optional<SegmentPlace>& place = std::nullopt) const;

    // The identifier of anonymous track calls: the file's content, else a new
    // UUID written to it (a failed write still gives the new identifier);
    // kept from the first use on.
    QString anonymousId() const;

    // The handler used when a caller gives none: logs an error status.
    static void defaultCompletionHandler(const HttpResponse& response);

private:
    SegmentPlace placeOf(const SegmentStamp& stamp) const;
    QVariantMap withPlace(QVariantMap values, const SegmentStamp& stamp) const;
    // The body of a call in compact JSON; with "type" when it is given (in a batch).
    QByteArray identifyBody(const QString& user, const QVariantMap& traits, const SegmentStamp& stamp,
        const char* type = nullptr) const;
    QByteArray trackBody(const QString& event, const std::optional<QString>& user,
        const QVariantMap& properties, const SegmentStamp& stamp, const char* type = nullptr) const;
    QByteArray contextJson(const SegmentPlace& place) const;
    HttpRequest makeRequest(const char* path, QByteArray body) const;
    bool send(HttpRequest request, CompletionHandler handler);

    Secret m_token;
    HttpClient* m_http;
    const Clock* m_clock;
    QTimeZone m_timeZone;
    // The context's members that do not change: all but "ip", as JSON.
    QByteArray m_fixedContext;
    QString m_baseUrl;
    std::function<bool()> m_analyticsDisabled;
    const PublicAddress* m_publicAddress;
    QString m_anonymousIdPath;
    // The identifier once read or made: a pass may hold thousands of anonymous calls.
    mutable QString m_anonymousId;
};

} // namespace qv
