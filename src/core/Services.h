#pragma once

#include "foundation/Settings.h"
#include "upload/SharedContainer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class Clock;
class HttpClient;
class PublicAddressLookup;
class QSegmentTracker;
struct PublicAddress;

namespace storage {
class S3Client;
}
namespace secretservice {
class Lookup;
}

// The process's services, built once from its one Settings by the process
// entry (or a test) and handed down to everything that uses them: nothing
// else reads the settings or reaches for a global client.
//
// What start-up does not need is made on first use: the HTTP client (libcurl,
// its TLS libraries and its network thread) with the first request, and let
// go again after a few seconds without one; the storage client with the first
// upload job; the analytics client with the analytics queue. Each client is
// made once and lives as long as the services; the HTTP client goes last,
// after the clients that may still have requests in it.
class Services
{
public:
    explicit Services(Settings settings);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    const Settings& settings() const { return m_settings; }
    const Clock& clock() const;

    HttpClient& http();
    // The storage client of the upload jobs (s3.*).
    storage::S3Client& storage();
    // The analytics client (analytics.*).
    QSegmentTracker& tracker();
    // The public address lookup (lookup.*).
    PublicAddressLookup& addressLookup();
    // The public address and its country, as last looked up.
    PublicAddress& publicAddress();
    // The shared container of app.application_group.
    const upload::SharedContainer& sharedContainer() const { return m_container; }

    // The secrets that neither their values nor their files give are asked
    // of the Secret Service, off the main thread: s3.secret_access_key when
    // s3.access_key_id is set, and analytics.write_key. Until a key is
    // settled it is pending, and what needs it waits: the storage client
    // must not be made while s3.secret_access_key is. Once settled, the
    // secret found is the key's value in settings(), and each listener
    // hears the key's name.
    void lookUpSecrets();
    bool secretPending(const QString& key) const;
    void whenSecretSettled(std::function<void(const QString& key)> listener);

private:
    void secretSettled(const QString& key, const Secret& secret);

    Settings m_settings;
    upload::SharedContainer m_container;
    std::unique_ptr<HttpClient> m_http;
    std::once_flag m_storageMade;
    std::unique_ptr<storage::S3Client> m_storage;
    std::once_flag m_trackerMade;
    std::unique_ptr<QSegmentTracker> m_tracker;
    std::unique_ptr<PublicAddressLookup> m_lookup;
    std::unique_ptr<secretservice::Lookup> m_secretLookup;
    std::vector<std::function<void(const QString&)>> m_secretListeners;
};

} // namespace qv
