/*
 * Hands out clients that are made from the settings as they stand at first use, and feeds secrets
 * found later into those settings. The storage and analytics clients are each built once and not
 * rebuilt, so order matters: a secret is written to the settings before the listeners hear its
 * key. Both send through the one HTTP client, which is why the destructor takes them down ahead of
 * it.
 */
#include "core/Services.h"

#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "net/OnDemandHttpClient.h"
#include "platform/SecretService.h"
#include "upload/storage/S3Client.h"

namespace qv {
namespace {

// An HTTP client with nothing in flight for this long is let go (its thread,
// libcurl); the next request makes a new one.
constexpr std::chrono::seconds kHttpReleaseDelay(5);

} // namespace

// The container and the connection count read m_settings, not the parameter, which has been moved
// from by then. The count is worked out once here and reused for each HTTP client made later.
Services::Services(Settings settings)
    : m_settings(std::move(settings))
    , m_container(m_settings)
    , m_http(
          std::make_unique<OnDemandHttpClient>([connections = storage::httpHostConnections(
                                                    m_settings)] { return loadCurlHttpClient(connections); },
              kHttpReleaseDelay))
{ }

Services::~Services()
{
    // The lookup's callback uses the settings and the listeners, so it goes while both still
    // exist.
    m_secretLookup.reset();
    // The clients stop what they still have in flight before the HTTP client goes.
    m_lookup.reset();
    m_tracker.reset();
    m_storage.reset();
}

void Services::lookUpSecrets()
{
    // The lookup object is kept after its keys settle, so a second call never asks again.
    if (m_secretLookup) {
        return;
    }
    QStringList keys;
    for (const SettingKey& key : Settings::keys()) {
        const QString name = QLatin1String(key.key);
        // The S3 secret is needed only beside its key ID.
        if (key.secret && m_settings.secret(name).isEmpty()
            && (name != QLatin1String("s3.secret_access_key")
                || !m_settings.string(QStringLiteral("s3.access_key_id")).isEmpty())) {
            keys.append(name);
        }
    }
    m_secretLookup = std::make_unique<secretservice::Lookup>(
        keys, [this](const QString& key, const Secret& secret) { secretSettled(key, secret); });
    // Started only once the member is set, so secretPending() can already answer from it.
    m_secretLookup->start();
}

bool Services::secretPending(const QString& key) const
{
    return m_secretLookup && m_secretLookup->isPending(key);
}

void Services::whenSecretSettled(std::function<void(const QString& key)> listener)
{
    // Nothing is replayed: a listener added after a key has settled does not hear of it.
    m_secretListeners.push_back(std::move(listener));
}

void Services::secretSettled(const QString& key, const Secret& secret)
{
    // An empty result leaves the settings as they were, and the listeners are still told, so that
    // waiting work can go on.
    if (!secret.isEmpty()) {
        m_settings.set(key, secret.reveal());
    } else if (key == QLatin1String("s3.secret_access_key") && m_settings.secretProblem(key).isEmpty()) {
        systemLog(LogLevel::Error,
            QStringLiteral("AGENT: error: s3.access_key_id is set but s3.secret_access_key is not, nor "
                           "in the Secret Service; uploads fail without sending anything until the "
                           "Agent starts with the secret"));
    }
    // The loop walks the member itself, so a listener must not register another one from its call.
    for (const auto& listener : m_secretListeners) {
        listener(key);
    }
}

const Clock& Services::clock() const
{
    return Clock::system();
}

HttpClient& Services::http()
{
    return *m_http;
}

storage::S3Client& Services::storage()
{
    // Threads that race for the first call wait here and get the same client.
    std::call_once(m_storageMade, [this] {
        m_storage = std::make_unique<storage::S3Client>(
            storage::S3Config::fromSettings(m_settings), http(), clock());
    });
    return *m_storage;
}

QSegmentTracker& Services::tracker()
{
    std::call_once(m_trackerMade, [this] {
        QSegmentTracker::Environment environment = QSegmentTracker::environmentFromSettings(m_settings);
        environment.http = &http();
        environment.clock = &clock();
        environment.publicAddress = &publicAddress();
        // The write key is read once, at the first call.
        m_tracker = std::make_unique<QSegmentTracker>(
            m_settings.secret(QStringLiteral("analytics.write_key")), std::move(environment));
    });
    return *m_tracker;
}

PublicAddressLookup& Services::addressLookup()
{
    if (!m_lookup) {
        m_lookup = std::make_unique<PublicAddressLookup>(
            PublicAddressLookup::configFromSettings(m_settings), http());
    }
    return *m_lookup;
}

PublicAddress& Services::publicAddress()
{
    return PublicAddress::process();
}

} // namespace qv
