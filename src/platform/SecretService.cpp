#include "platform/SecretService.h"

#include "foundation/SystemLog.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <libsecret/secret.h>

namespace qv::secretservice {
namespace {

constexpr char kApplication[] = "quorvandel-agent";
// The most of an item's secret taken; the secret is its first line.
constexpr gsize kSecretLimit = 64 * 1024;

// Items match on the two attributes alone, whatever schema stored them.
const SecretSchema* schema()
{
    static const SecretSchema theSchema = [] {
        SecretSchema made {};
        made.name = "org.quorvandel.Agent";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &theSchema;
}

QString problemOf(GError* error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("no answer");
    g_clear_error(&error);
    return text;
}

// Whether a session bus is there to be asked: GLib would otherwise start
// one of its own (dbus-launch) for the process.
bool hasSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

struct ServiceRef
{
    SecretService* service = nullptr;
    QString problem;
    ~ServiceRef()
    {
        if (service) {
            g_object_unref(service);
            // The next call connects afresh: a service that was restarted
            // (as an unlock may do) has none of this one's sessions.
            secret_service_disconnect();
        }
    }
};

void connect(ServiceRef& ref)
{
    if (!hasSessionBus()) {
        ref.problem = QStringLiteral("no session bus");
        return;
    }
    GError* error = nullptr;
    ref.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!ref.service) {
        ref.problem = problemOf(error);
    }
}

GHashTable* attributesOf(const QByteArray& key)
{
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(kApplication));
    g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.constData()));
    return attributes;
}

// The first line of an item's secret, trimmed; none for one too long or not text.
std::optional<QString> secretText(SecretItem* item)
{
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<QString> text;
    if (bytes && length <= kSecretLimit) {
        const QByteArray data = QByteArray::fromRawData(bytes, qsizetype(length));
        const qsizetype end = data.indexOf('\n');
        text = QString::fromUtf8(end < 0 ? data : data.left(end)).trimmed();
    }
    secret_value_unref(value);
    return text;
}

} // namespace

Found lookUp(const QString& key)
{
    Found found;
    ServiceRef ref;
    connect(ref);
    if (!ref.service) {
        found.state = Found::State::Unavailable;
        found.problem = ref.problem;
        return found;
    }
    const QByteArray keyBytes = key.toUtf8();
    GHashTable* attributes = attributesOf(keyBytes);
    GError* error = nullptr;
    // Every item, locked ones too, so that a locked keyring is told from an
    // empty one; secrets come only with the unlocked ones, and nothing prompts.
    GList* items = secret_service_search_sync(ref.service, nullptr, attributes,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        found.state = Found::State::Unavailable;
        found.problem = problemOf(error);
        return found;
    }
    bool locked = false;
    for (GList* entry = items; entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (found.state != Found::State::Secret) {
            if (std::optional<QString> text = secretText(item); text && !text->isEmpty()) {
                found.state = Found::State::Secret;
                found.secret = Secret(std::move(*text));
            }
        }
    }
    g_list_free_full(items, g_object_unref);
    if (found.state != Found::State::Secret && locked) {
        found.state = Found::State::Locked;
    }
    return found;
}

QString store(const QString& key, const Secret& secret)
{
    ServiceRef ref;
    connect(ref);
    if (!ref.service) {
        return ref.problem;
    }
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray label = "Quorvandel Agent: " + keyBytes;
    QByteArray text = secret.reveal().toUtf8();
    GHashTable* attributes = attributesOf(keyBytes);
    SecretValue* value = secret_value_new(text.constData(), text.size(), "text/plain");
    text.fill('\0');
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(ref.service, schema(), attributes,
        SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return stored ? QString() : problemOf(error);
}

QString clear(const QString& key, bool* removed)
{
    *removed = false;
    ServiceRef ref;
    connect(ref);
    if (!ref.service) {
        return ref.problem;
    }
    const QByteArray keyBytes = key.toUtf8();
    GHashTable* attributes = attributesOf(keyBytes);
    GError* error = nullptr;
    // Each call removes one item; an item stored twice (another tool) goes too.
    for (int i = 0; i < 64; ++i) {
        if (!secret_service_clear_sync(ref.service, schema(), attributes, nullptr, &error)) {
            break;
        }
        *removed = true;
    }
    g_hash_table_unref(attributes);
    return error ? problemOf(error) : QString();
}

Lookup::Lookup(QStringList keys, Settled settled, std::chrono::milliseconds longestWait)
    : m_pending(std::move(keys))
    , m_settled(std::move(settled))
    , m_longestWait(std::max(longestWait, std::chrono::milliseconds(1)))
{
    m_retry.setSingleShot(true);
    QObject::connect(&m_retry, &QTimer::timeout, &m_context, [this] { runPass(); });
}

Lookup::~Lookup()
{
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void Lookup::start()
{
    if (m_pending.isEmpty()) {
        return;
    }
    runPass();
}

void Lookup::runPass()
{
    if (m_worker.joinable()) {
        m_worker.join(); // it has posted its answer: it is done or about to be
    }
    m_worker = std::thread([this, keys = m_pending] {
        QHash<QString, Found> found;
        for (const QString& key : keys) {
            found.insert(key, lookUp(key));
        }
        QMetaObject::invokeMethod(
            &m_context, [this, found = std::move(found)] { passDone(found); }, Qt::QueuedConnection);
    });
}

void Lookup::passDone(const QHash<QString, Found>& found)
{
    QStringList locked;
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        const QString& key = it.key();
        const Found& answer = it.value();
        switch (answer.state) {
        case Found::State::Secret:
            systemLog(QStringLiteral("AGENT: %1 is read from the Secret Service").arg(key));
            break;
        case Found::State::Absent:
            break;
        case Found::State::Unavailable:
            systemLog(QStringLiteral("AGENT: the Secret Service cannot be asked for %1: %2")
                          .arg(key, answer.problem));
            break;
        case Found::State::Locked:
            locked.append(key);
            continue;
        }
        m_pending.removeAll(key);
        m_settled(key, answer.secret);
    }
    if (locked.isEmpty()) {
        return;
    }
    if (!m_toldLocked) {
        m_toldLocked = true;
        systemLog(
            QStringLiteral("AGENT: the Secret Service's collection holding %1 is locked; waiting for it "
                           "to be unlocked, and sending nothing that needs it meanwhile")
                .arg(locked.join(QStringLiteral(", "))));
    }
    m_retry.start(m_wait);
    m_wait = std::min(m_wait * 2, m_longestWait);
}

} // namespace qv::secretservice
