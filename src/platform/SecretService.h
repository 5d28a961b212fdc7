#pragma once

#include "foundation/Settings.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// The desktop's store of secrets (the freedesktop.org Secret Service: GNOME
// Keyring, KWallet, KeePassXC), through libsecret. The Agent's items carry
// the attributes application=quorvandel-agent and key=<setting name>
// ("s3.secret_access_key"); any item with them serves, whoever stored it
// (secret-tool too).
//
// libsecret rather than QtKeychain: its search takes these attributes as
// they are (QtKeychain keeps items by a service and a key of its own), and
// it tells an item in a locked collection from a missing one without
// prompting, which is what lets the Agent wait for an unlock.
namespace qv::secretservice {

// What a look-up found for one key.
struct Found
{
    enum class State {
        Secret, // an unlocked item gave it
        Absent, // no item has the key's attributes
        Locked, // only items in locked collections have them
        Unavailable, // no Secret Service answers (problem says why)
    };
    State state = State::Absent;
    Secret secret;
    QString problem;
};

// These block on D-Bus: for a thread of their own, or a command-line tool.
// None of them asks for an unlock, and none starts a bus of its own
// (without a session bus the service is Unavailable).
//
// The secret of an item is its first line, trimmed, of at most 64 KiB.
Found lookUp(const QString& key);
// Stores the secret in the default collection, replacing an item the key
// had there; the problem, empty when it is stored. A locked default
// collection is unlocked the desktop's way first (a prompt).
QString store(const QString& key, const Secret& secret);
// Removes every item of the key; the problem, empty when none is left.
// `removed` says whether there was one.
QString clear(const QString& key, bool* removed);

// The Agent's look-up of the secrets the settings leave unset, off the main
// thread. Each key is settled once: with its secret, or empty when the
// Secret Service has none or cannot be reached. A key whose items are all
// locked waits: it is asked again after 1 s, then at doubling intervals of
// at most `longestWait`, until the collection is unlocked.
class Lookup
{
public:
    // Called on the main thread, once per key, after start() has returned.
    using Settled = std::function<void(const QString& key, const Secret& secret)>;

    Lookup(
        QStringList keys, Settled settled, std::chrono::milliseconds longestWait = std::chrono::seconds(15));
    // Waits for a pass in progress (D-Bus calls have their own time limit).
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    void start();
    // Whether the key was given and is not settled yet.
    bool isPending(const QString& key) const { return m_pending.contains(key); }

private:
    void runPass();
    void passDone(const QHash<QString, Found>& found);

    QStringList m_pending;
    Settled m_settled;
    std::chrono::milliseconds m_longestWait;
    std::chrono::milliseconds m_wait {1000};
    bool m_toldLocked = false;
    std::thread m_worker;
    QTimer m_retry;
    // Context of the results the worker posts; they end with the look-up.
    QObject m_context;
};

} // namespace qv::secretservice
