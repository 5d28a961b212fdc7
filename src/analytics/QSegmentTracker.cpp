/*
 * Turns identify and track calls into JSON POST requests and hands them to the HTTP client. A call
 * made directly passes the opt-out check, has its place added to its values, gets its body and
 * request built, and ends in send(), which needs a write key. The batch path is split:
 * batchMessage() builds members ahead of time, and sendBatch() wraps and sends them later. The
 * unchanging part of the context is rendered once, in the constructor, and each body only adds the
 * address. The anonymous identifier comes from disk, or is made, at first need and then stays in
 * memory.
 */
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
#include <QLocale>
#include <QSysInfo>

namespace qv {
namespace {

// The system's locale in the form of a language tag: "en-US". The POSIX
// locale ("C") is American English.
QString systemLocale()
{
    QString name = QLocale::system().name();
    if (name == QLatin1String("C")) {
        return QStringLiteral("en-US");
    }
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    return name;
}

// QSysInfo answers "unknown" when it cannot tell the system's product or version; the kernel's
// value then takes its place, so "os" still says something.
QString orUnknown(const QString& text, const QString& fallback)
{
    return text.isEmpty() || text == QLatin1String("unknown") ? fallback : text;
}

QByteArray fixedContext(const QTimeZone& zone, const QString& locale)
{
    const QString version = QStringLiteral(QV_BUILD_VERSION);
    segment::JsonObjectWriter library;
    library.text("name", QStringLiteral("quorvandel-agent")).text("version", version);
    segment::JsonObjectWriter app;
    app.text("name", QStringLiteral("Quorvandel Agent"))
        .text("version", version)
        .text("build", version)
        .text("namespace", QStringLiteral("com.quorvandel.Agent"));
    segment::JsonObjectWriter os;
    os.text("name", orUnknown(QSysInfo::productType(), QSysInfo::kernelType()))
        .text("version", orUnknown(QSysInfo::productVersion(), QSysInfo::kernelVersion()));
    // The inner objects are closed by take() first and go in through json(); text() would quote
    // them and send strings instead of objects.
    segment::JsonObjectWriter context;
    context.json("library", library.take())
        .json("app", app.take())
        .json("os", os.take())
        .text("locale", locale)
        .text("timezone", QString::fromUtf8(zone.id()));
    // Without its closing brace: "ip" follows.
    QByteArray bytes = context.take();
    bytes.chop(1);
    return bytes;
}

} // namespace

QSegmentTracker::Environment QSegmentTracker::environmentFromSettings(const Settings& settings)
{
    Environment environment;
    environment.baseUrl = settings.string(QStringLiteral("analytics.base_url"));
    return environment;
}

// Members are initialised in the order the class declares them, so m_timeZone has to stay declared
// before m_fixedContext, which is built from it. A zone or locale that changes later does not
// reach the context.
QSegmentTracker::QSegmentTracker(Secret token, Environment environment)
    : m_token(std::move(token))
    , m_http(environment.http)
    , m_clock(environment.clock)
    , m_timeZone(environment.timeZone.value_or(QTimeZone::systemTimeZone()))
    , m_fixedContext(
          fixedContext(m_timeZone, environment.locale.isEmpty() ? systemLocale() : environment.locale))
    , m_baseUrl(environment.baseUrl.isEmpty() ? Settings::defaultValue(QStringLiteral("analytics.base_url"))
                                              : environment.baseUrl)
    , m_analyticsDisabled(std::move(environment.analyticsDisabled))
    , m_publicAddress(environment.publicAddress)
    , m_anonymousIdPath(environment.anonymousIdPath)
{
    // The tracker keeps these pointers without owning them and uses them without another null
    // check, so the objects must live as long as it is in use.
    Q_ASSERT(m_http && m_clock && m_publicAddress);
    // makeRequest() appends a path that begins with a slash: a base ending in "//" would otherwise
    // give "///v1/track".
    while (m_baseUrl.endsWith(QLatin1Char('/'))) {
        m_baseUrl.chop(1);
    }
}

bool QSegmentTracker::isDisabled() const
{
    // A function given in the environment decides alone; the user default is not consulted then.
    if (m_analyticsDisabled) {
        return m_analyticsDisabled();
    }
    // Read afresh: the opt-out is set from outside the Agent.
    return UserDefaults().boolForKey(QLatin1String(kDefaultsDisableAnalyticsKey));
}

// The place fixed in the stamp wins. Without one, the address current at this moment is copied, so
// a refresh changes later bodies but not one already built.
SegmentPlace QSegmentTracker::placeOf(const SegmentStamp& stamp) const
{
    return stamp.place.value_or(SegmentPlace {m_publicAddress->ipAddress, m_publicAddress->country});
}

// Works on its own copy of the map, so the caller's values stay as they were. The requestFor...
// methods do not call this: a request built through them directly has "ip" in its context, but no
// "ip" or "country" added to its traits or properties.
QVariantMap QSegmentTracker::withPlace(QVariantMap values, const SegmentStamp& stamp) const
{
    const SegmentPlace place = placeOf(stamp);
    values.insert(QStringLiteral("ip"), place.ipAddress);
    values.insert(QStringLiteral("country"), place.country);
    return values;
}

// Each call makes a new message identifier. A caller that may send again must therefore keep the
// stamp and pass it on every try; with an empty stamp, each try would count as a separate call.
SegmentStamp QSegmentTracker::newStamp() const
{
    return {segment::timestamp(m_clock->now()), newUuidString(), std::nullopt};
}

bool QSegmentTracker::identifyUser(
    const QString& user, const QVariantMap& traits, CompletionHandler handler, const SegmentStamp& stamp)
{
    if (isDisabled()) {
        return false;
    }
    return send(requestForIdentification(user, withPlace(traits, stamp), stamp), std::move(handler));
}

bool QSegmentTracker::trackEvent(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, CompletionHandler handler, const SegmentStamp& stamp)
{
    if (isDisabled()) {
        return false;
    }
    return send(
        requestForTrackingEvent(event, user, withPlace(properties, stamp), stamp), std::move(handler));
}

bool QSegmentTracker::sendBatch(const QList<QByteArray>& messages, CompletionHandler handler)
{
    // Checked here as well because batchMessage() does not look at the opt-out: members may have
    // been built before the user set it.
    if (isDisabled()) {
        return false;
    }
    return send(requestForBatch(messages), std::move(handler));
}

// Does not check the opt-out itself; the public methods do so before they build a request. True
// means the request was handed to the client, not that the service accepted it.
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

// Parses the same bytes a request would carry, so this view cannot drift from what is sent. The
// stamp serves only to pass the place to placeOf(), which ignores its empty timestamp and
// identifier.
QJsonObject QSegmentTracker::context(const std::optional<SegmentPlace>& place) const
{
    SegmentStamp stamp;
    stamp.place = place;
    return QJsonDocument::fromJson(contextJson(placeOf(stamp))).object();
}

// Completes the object fixedContext() left open. The leading comma is right because that part
// already has members; an empty address gives "ip":"".
QByteArray QSegmentTracker::contextJson(const SegmentPlace& place) const
{
    return m_fixedContext + ",\"ip\":" + segment::jsonString(place.ipAddress) + '}';
}

// The type decides the form: with one, the body is a batch member and leaves "sentAt" to the
// batch; with nullptr it is a whole request body with its own.
QByteArray QSegmentTracker::identifyBody(
    const QString& user, const QVariantMap& traits, const SegmentStamp& stamp, const char* type) const
{
    // A stamp that lacks its timestamp or its identifier is replaced as a whole, not filled in.
    const SegmentStamp used = stamp.isEmpty() ? newStamp() : stamp;
    segment::JsonObjectWriter body;
    if (type) {
        body.text("type", QLatin1String(type));
    }
    body.text("userId", user)
        .text("anonymousId", anonymousId())
        .json("traits", segment::compactJson(traits))
        .json("context", contextJson(placeOf(used)))
        .json("integrations", "{}")
        .text("timestamp", used.timestamp)
        .text("messageId", used.messageId);
    if (!type) {
        // Read from the clock anew, while "timestamp" comes from the stamp: a call stamped at
        // 10:00 and sent again at 10:05 carries both times.
        body.text("sentAt", segment::timestamp(m_clock->now()));
    }
    return body.take();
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
    // A body names either the user or the anonymous identifier. The identifier's file is thus not
    // touched for a track call that has a user.
    if (user && !user->isEmpty()) {
        body.text("userId", *user);
    } else {
        body.text("anonymousId", anonymousId());
    }
    body.json("properties", segment::compactJson(properties))
        .json("context", contextJson(placeOf(used)))
        .json("integrations", "{}")
        .text("timestamp", used.timestamp)
        .text("messageId", used.messageId);
    if (!type) {
        body.text("sentAt", segment::timestamp(m_clock->now()));
    }
    return body.take();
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

// The messages must be results of batchMessage(), since they are joined as they are, without
// parsing.
HttpRequest QSegmentTracker::requestForBatch(const QList<QByteArray>& messages) const
{
    return makeRequest("/v1/batch", segment::batchBody(messages, segment::timestamp(m_clock->now())));
}

// Adds the place itself, as a batch member does not pass through identifyUser(). If the stamp has
// no place, the address current now is fixed in the bytes, however late the batch goes out.
QByteArray QSegmentTracker::batchMessage(
    const QString& user, const QVariantMap& traits, const SegmentStamp& stamp) const
{
    return identifyBody(user, withPlace(traits, stamp), stamp, "identify");
}

QByteArray QSegmentTracker::batchMessage(const QString& event, const std::optional<QString>& user,
    const QVariantMap& properties, const SegmentStamp& stamp) const
{
    return trackBody(event, user, withPlace(properties, stamp), stamp, "track");
}

// The header is made from the token held at this moment, so a key set by setWriteKey() counts from
// the next request on and does not alter one already built. The path must begin with a slash.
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

// Looks in memory, then in the file, then makes a new identifier. Although const, the first call
// may create a folder and write a file.
QString QSegmentTracker::anonymousId() const
{
    if (!m_anonymousId.isEmpty()) {
        return m_anonymousId;
    }
    const QString path = m_anonymousIdPath.isEmpty() ? locations::anonymousIdPath() : m_anonymousIdPath;
    const QString folder = QFileInfo(path).absolutePath();
    // A failure here is only logged: the read and the write below are still tried, and the caller
    // gets an identifier in any case.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        systemLog(formatText(
            QStringLiteral("error: %@"), {QStringLiteral("could not create the folder \"%1\"").arg(folder)}));
    }
    if (const auto stored = ownfiles::read(path, ownfiles::kIdentifierLimit)) {
        const std::optional<QString> text = segment::decodeUtf8(*stored);
        // Content that is empty or not valid UTF-8 counts as no identifier, and the new one is
        // written to the same path.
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
    // Kept even when the write failed, so the anonymous calls of this process still share one
    // identifier.
    m_anonymousId = identifier;
    return identifier;
}

void QSegmentTracker::defaultCompletionHandler(const HttpResponse& response)
{
    if (response.status < 400) {
        return;
    }
    // A body that is not JSON gives a null document, and an empty value is logged in its place
    // rather than the raw bytes.
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QVariant decoded = document.isNull() ? QVariant() : document.toVariant();
    const QVariant error = response.errorText.isEmpty() ? QVariant() : QVariant(response.errorText);
    systemLog(formatText(QStringLiteral("Error sending tracking request: %@\n%@"), {error, decoded}));
}

} // namespace qv
