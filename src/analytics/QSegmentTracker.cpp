#include "analytics/QSegmentTracker.h"

#include "analytics/PublicAddress.h"
#include "analytics/SegmentFormat.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "foundation/Uuid.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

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

void QSegmentTracker::identifyUser(const QString& user, const QVariantMap& traits, CompletionHandler handler)
{
    if (disabled()) {
        return;
    }
    send(requestForIdentification(user, withAddress(traits)), std::move(handler));
}

void QSegmentTracker::trackEvent(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, CompletionHandler handler)
{
    if (disabled()) {
        return;
    }
    send(requestForTrackingEvent(event, user, withAddress(properties)), std::move(handler));
}

void QSegmentTracker::send(HttpRequest request, CompletionHandler handler)
{
    m_http->send(
        std::move(request), handler ? std::move(handler) : CompletionHandler(&defaultCompletionHandler));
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

HttpRequest QSegmentTracker::requestForIdentification(const QString& user, const QVariantMap& traits) const
{
    const QJsonObject body {
        {QStringLiteral("userId"), user},
        {QStringLiteral("traits"), segment::jsonObject(traits)},
        {QStringLiteral("context"), context()},
        {QStringLiteral("timestamp"), segment::timestamp(m_clock->now(), m_timeZone)},
    };
    return makeRequest("/v1/identify", body);
}

HttpRequest QSegmentTracker::requestForTrackingEvent(
    const QString& event, const std::optional<QString>& user, const QVariantMap& properties) const
{
    QJsonObject body {
        {QStringLiteral("event"), event},
        {QStringLiteral("properties"), segment::jsonObject(properties)},
        {QStringLiteral("context"), context()},
        {QStringLiteral("timestamp"), segment::timestamp(m_clock->now(), m_timeZone)},
    };
    if (user && !user->isEmpty()) {
        body.insert(QStringLiteral("userId"), *user);
    } else {
        body.insert(QStringLiteral("anonymousId"), anonymousId());
    }
    return makeRequest("/v1/track", body);
}

HttpRequest QSegmentTracker::makeRequest(const char* path, const QJsonObject& body) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(m_baseUrl + QLatin1String(path));
    request.timeoutSeconds = kTimeoutSeconds;
    request.headers = {
        {"Authorization", segment::basicAuthorization(m_token.reveal())},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
    };
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return request;
}

QString QSegmentTracker::anonymousId() const
{
    const QString path = m_anonymousIdPath.isEmpty() ? locations::anonymousIdPath() : m_anonymousIdPath;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        systemLog(formatText(
            QStringLiteral("error: %@"), {QStringLiteral("could not create the folder \"%1\"").arg(folder)}));
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const std::optional<QString> text = segment::decodeUtf8(file.readAll());
        if (text && !text->isEmpty()) {
            return *text;
        }
    }
    const QString identifier = newUuidString();
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(identifier.toUtf8());
        out.commit();
    }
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
