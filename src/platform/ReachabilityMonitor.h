#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

// The network reachability monitor: reachable while an IPv4 default route
// exists. It listens to the kernel's routing messages (netlink, NETLINK_ROUTE)
// and reads the routing table again whenever a route, an address or a link
// changes, since the kernel does not announce every route it drops with a
// link. Its answer is "not reachable" until its first report; after each
// report (the first one, and every change of the answer) it emits changed() on
// the thread it lives on, the main thread.
//
// The setting network.reachability picks the answer: "auto" (the routing
// table), "reachable" or "unreachable" (a fixed answer for tests and special
// set-ups, which still makes its first report, with its change notice, right
// after start()).
//
//   created --start()--> waiting --first report--> reporting --(answer changes)--> reporting
struct nlmsghdr;

namespace qv {

class ReachabilityMonitor : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Automatic, AlwaysReachable, NeverReachable };

    // "auto", "reachable", "unreachable" (case and spaces ignored); none for any other text.
    static std::optional<Mode> modeFromSetting(const QString& text);

    explicit ReachabilityMonitor(Mode mode, QObject* parent = nullptr);
    ~ReachabilityMonitor() override;

    Mode mode() const { return m_mode; }
    // The answer of the last report; false before the first one.
    bool isReachable() const { return m_reachable; }
    bool hasReported() const { return m_reported; }

    // Starts monitoring (once; later calls do nothing). False, with a reason, when
    // the routing socket cannot be opened; the monitor then never reports.
    bool start(QString* error = nullptr);

Q_SIGNALS:
    void changed();

private:
    void report(bool reachable);
    void readRoutingSocket();
    // One batch of netlink messages read from the socket, and one of them.
    void handleMessages(char* data, int length);
    void handleMessage(const nlmsghdr* header);
    void requestRouteDump();
    void retryRouteDumpLater();

    Mode m_mode;
    bool m_started = false;
    bool m_reported = false;
    bool m_reachable = false;

    // Automatic mode only.
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint32 m_portId = 0;
    quint32 m_dumpSequence = 0;
    bool m_dumpRunning = false;
    bool m_dumpAgain = false;
    bool m_dumpSawDefaultRoute = false;
    bool m_retryPending = false;
};

} // namespace qv
