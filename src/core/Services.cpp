#include "core/Services.h"

#include "analytics/PublicAddress.h"
#include "analytics/QSegmentTracker.h"
#include "foundation/Clock.h"
#include "net/OnDemandHttpClient.h"
#include "upload/storage/S3Client.h"

namespace qv {
namespace {

// An HTTP client with nothing in flight for this long is let go (its thread,
// libcurl); the next request makes a new one.
constexpr std::chrono::seconds kHttpReleaseDelay(5);

} // namespace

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
    // The clients stop what they still have in flight before the HTTP client goes.
    m_lookup.reset();
    m_tracker.reset();
    m_storage.reset();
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
