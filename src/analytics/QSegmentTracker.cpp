#include "analytics/QSegmentTracker.h"

#include "analytics/PublicAddress.h"
#include "analytics/SegmentFormat.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "foundation/Uuid.h"
#include "platform/Locations.h"
#include "platform/OwnFiles.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace qv {

QSegmentTracker::Environment QSegmentTracker::environmentFromSettings(const Settings& settings)
{
    Environment environment;
    environment.baseUrl = settings.string(QStringLiteral("analytics.base_url"));
    return environment;
}

QSegmentTracker::QSegmentTracker(Secret token, Environment environment)
    : m_token(std::move(token))
    , m_http(environment.http)
    , m_clock(environment.clock)
    , m_timeZone(environment.timeZone.value_or(QTimeZone::systemTimeZone()))
    , m_baseUrl(environment.baseUrl.isEmpty() ? Settings::defaultValue(QStringLiteral("analytics.base_url"))
                                              : environment.baseUrl)
    , m_analyticsDisabled(std::move(environment.analyticsDisabled))
    , m_publicAddress(environment.publicAddress)
    , m_anonymousIdPath(environment.anonymousIdPath)
{
    Q_ASSERT(m_http && m_clock && m_publicAddress);
    while (m_baseUrl.endsWith(QLatin1Char('/'))) {
        m_baseUrl.chop(1);
    }
}

bool QSegmentTracker::disabled() const
{
    if (m_analyticsDisabled) {
        return m_analyticsDisabled();
    }
    // Read afresh: the opt-out is set from outside the Agent.
    return UserDefaults().boolForKey(QLatin1String(kDefaultsDisableAnalyticsKey));
}

QVariantMap QSegmentTracker::withAddress(QVariantMap values) const
{
    values.insert(QStringLiteral("ip"), m_publicAddress->ipAddress);
    values.insert(QStringLiteral("country"), m_publicAddress->country);
    return values;
}

SegmentStamp QSegmentTracker::newStamp() const
{
    return {segment::timestamp(m_clock->now(), m_timeZone), newUuidString()};
}

bool QSegmentTracker::identifyUser(
    const QString& user, const QVariantMap& traits, CompletionHandler handler, const SegmentStamp& stamp)
{
    if (disabled()) {
        return false;
    }
    return send(requestForIdentification(user, withAddress(traits), stamp), std::move(handler));
}

bool QSegmentTracker::trackEvent(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, CompletionHandler handler, const SegmentStamp& stamp)
{
    if (disabled()) {
        return false;
    }
    return send(requestForTrackingEvent(event, user, withAddress(properties), stamp), std::move(handler));
}

bool QSegmentTracker::sendBatch(QByteArray body, CompletionHandler handler)
{
    if (disabled()) {
        return false;
    }
    return send(requestForBatch(std::move(body)), std::move(handler));
}

bool QSegmentTracker::send(HttpRequest request, CompletionHandler handler)
{
    // Without a write key the service takes nothing: nothing goes out.
    if (!hasWriteKey()) {
        return false;
    }
    m_http->send(
        std::move(request), handler ? std::move(handler) : CompletionHandler(&defaultCompletionHandler));
    return true;
}

QJsonObject QSegmentTracker::context() const
{
    return QJsonObject {
        {QStringLiteral("ip"), m_publicAddress->ipAddress},
        {QStringLiteral("library"),
            QJsonObject {{QStringLiteral("name"), QStringLiteral("segmentio-simple")},
                {QStringLiteral("version"), QStringLiteral("0.1.0")}}},
    };
}

QByteArray QSegmentTracker::contextJson() const
{
    return segment::JsonObjectWriter()
        .text("ip", m_publicAddress->ipAddress)
        .json("library", R"({"name":"segmentio-simple","version":"0.1.0"})")
        .take();
}

QByteArray QSegmentTracker::identifyBody(
    const QString& user, const QVariantMap& traits, const SegmentStamp& stamp, const char* type) const
{
    const SegmentStamp used = stamp.isEmpty() ? newStamp() : stamp;
    segment::JsonObjectWriter body;
    if (type) {
        body.text("type", QLatin1String(type));
    }
    return body.text("userId", user)
        .json("traits", segment::compactJson(traits))
        .json("context", contextJson())
        .text("timestamp", used.timestamp)
        .text("messageId", used.messageId)
        .take();
}

QByteArray QSegmentTracker::trackBody(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, const SegmentStamp& stamp, const char* type) const
{
    const SegmentStamp used = stamp.isEmpty() ? newStamp() : stamp;
    segment::JsonObjectWriter body;
    if (type) {
        body.text("type", QLatin1String(type));
    }
    body.text("event", event);
    if (user && !user->isEmpty()) {
        body.text("userId", *user);
    } else {
        body.text("anonymousId", anonymousId());
    }
    return body.json("properties", segment::compactJson(properties))
        .json("context", contextJson())
        .text("timestamp", used.timestamp)
        .text("messageId", used.messageId)
        .take();
}

HttpRequest QSegmentTracker::requestForIdentification(
    const QString& user, const QVariantMap& traits, const SegmentStamp& stamp) const
{
    return makeRequest("/v1/identify", identifyBody(user, traits, stamp));
}

HttpRequest QSegmentTracker::requestForTrackingEvent(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, const SegmentStamp& stamp) const
{
    return makeRequest("/v1/track", trackBody(event, user, properties, stamp));
}

HttpRequest QSegmentTracker::requestForBatch(QByteArray body) const
{
    return makeRequest("/v1/batch", std::move(body));
}

QByteArray QSegmentTracker::batchMessage(
    const QString& user, const QVariantMap& traits, const SegmentStamp& stamp) const
{
    return identifyBody(user, withAddress(traits), stamp, "identify");
}

QByteArray QSegmentTracker::batchMessage(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, const SegmentStamp& stamp) const
{
    return trackBody(event, user, withAddress(properties), stamp, "track");
}

HttpRequest QSegmentTracker::makeRequest(const char* path, QByteArray body) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(m_baseUrl + QLatin1String(path));
    request.timeoutSeconds = kTimeoutSeconds;
    request.maxAnswerBytes = kMaxAnswerBytes;
    request.headers = {
        {"Authorization", segment::basicAuthorization(m_token.reveal())},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
    };
    request.body = std::move(body);
    return request;
}

QString QSegmentTracker::anonymousId() const
{
    if (!m_anonymousId.isEmpty()) {
        return m_anonymousId;
    }
    const QString path = m_anonymousIdPath.isEmpty() ? locations::anonymousIdPath() : m_anonymousIdPath;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        systemLog(formatText(
            QStringLiteral("error: %@"), {QStringLiteral("could not create the folder \"%1\"").arg(folder)}));
    }
    if (const auto stored = ownfiles::read(path, ownfiles::kIdentifierLimit)) {
        const std::optional<QString> text = segment::decodeUtf8(*stored);
        if (text && !text->isEmpty()) {
            m_anonymousId = *text;
            return m_anonymousId;
        }
    }
    const QString identifier = newUuidString();
    QString error;
    if (!ownfiles::write(path, identifier.toUtf8(), &error)) {
        systemLog(formatText(QStringLiteral("error: %@"), {error}));
    }
    m_anonymousId = identifier;
    return identifier;
}

void QSegmentTracker::defaultCompletionHandler(const HttpResponse& response)
{
    if (response.status < 400) {
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QVariant decoded = document.isNull() ? QVariant() : document.toVariant();
    const QVariant error = response.errorText.isEmpty() ? QVariant() : QVariant(response.errorText);
    systemLog(formatText(QStringLiteral("Error sending tracking request: %@\n%@"), {error, decoded}));
}

} // namespace qv
