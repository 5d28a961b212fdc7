#include "platform/ReachabilityMonitor.h"

#include "foundation/SystemLog.h"

#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
namespace {

// How long to wait before asking again when the kernel refuses a table read.
constexpr int kDumpRetryDelayMs = 100;

// Whether one route of a table read is a usable IPv4 default route: a unicast
// route to 0.0.0.0/0 in any table but the local one, whose link is up.
bool isUsableDefaultRoute(const nlmsghdr* header)
{
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const auto* route = reinterpret_cast<const rtmsg*>(reinterpret_cast<const char*>(header) + NLMSG_HDRLEN);
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
        return false;
    }
    if ((route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) {
        return false;
    }
    quint32 table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(quint32)) {
            std::memcpy(&table, RTA_DATA(attribute), sizeof(quint32));
        }
    }
    return table != RT_TABLE_LOCAL;
}

bool isChangeNotice(quint16 type)
{
    switch (type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<ReachabilityMonitor::Mode> ReachabilityMonitor::modeFromSetting(const QString& text)
{
    const QString mode = text.trimmed().toLower();
    if (mode == QLatin1String("auto")) {
        return Mode::Automatic;
    }
    if (mode == QLatin1String("reachable")) {
        return Mode::AlwaysReachable;
    }
    if (mode == QLatin1String("unreachable")) {
        return Mode::NeverReachable;
    }
    return std::nullopt;
}

ReachabilityMonitor::ReachabilityMonitor(Mode mode, QObject* parent)
    : QObject(parent)
    , m_mode(mode)
{ }

ReachabilityMonitor::~ReachabilityMonitor()
{
    m_notifier.reset();
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

bool ReachabilityMonitor::start(QString* error)
{
    if (m_started) {
        return true;
    }
    m_started = true;
    if (m_mode != Mode::Automatic) {
        const bool fixed = m_mode == Mode::AlwaysReachable;
        QTimer::singleShot(0, this, [this, fixed] { report(fixed); });
        return true;
    }

    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
        if (error) {
            *error = QStringLiteral("cannot open the routing socket: ") + reason;
        }
        return false;
    }
    socklen_t addressLength = sizeof(address);
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0) {
        m_portId = address.nl_pid;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &ReachabilityMonitor::readRoutingSocket);
    requestRouteDump();
    return true;
}

void ReachabilityMonitor::report(bool reachable)
{
    if (m_reported && reachable == m_reachable) {
        return;
    }
    m_reported = true;
    m_reachable = reachable;
    Q_EMIT changed();
}

void ReachabilityMonitor::requestRouteDump()
{
    struct
    {
        nlmsghdr header;
        rtmsg route;
    } request {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++m_dumpSequence;
    request.route.rtm_family = AF_INET;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    m_dumpAgain = false;
    m_dumpSawDefaultRoute = false;
    if (::sendto(m_socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
            sizeof(kernel))
        < 0) {
        systemLog(QStringLiteral("AGENT: reachability: cannot read the routing table: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
        m_dumpRunning = false;
        retryRouteDumpLater();
        return;
    }
    m_dumpRunning = true;
}

void ReachabilityMonitor::retryRouteDumpLater()
{
    if (m_retryPending) {
        return;
    }
    m_retryPending = true;
    QTimer::singleShot(kDumpRetryDelayMs, this, [this] {
        m_retryPending = false;
        if (!m_dumpRunning) {
            requestRouteDump();
        }
    });
}

void ReachabilityMonitor::readRoutingSocket()
{
    alignas(nlmsghdr) std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t received = ::recv(m_socket, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                // Messages were lost: the table read in flight may be cut short too.
                m_dumpRunning = false;
                m_dumpAgain = true;
                continue;
            }
            break; // EAGAIN: nothing more to read now.
        }
        handleMessages(buffer.data(), static_cast<int>(received));
    }
    if (m_dumpAgain && !m_dumpRunning && !m_retryPending) {
        requestRouteDump();
    }
}

void ReachabilityMonitor::handleMessages(char* data, int length)
{
    for (auto* header = reinterpret_cast<nlmsghdr*>(data); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        handleMessage(header);
    }
}

void ReachabilityMonitor::handleMessage(const nlmsghdr* header)
{
    const bool ofOurDump
        = m_dumpRunning && header->nlmsg_seq == m_dumpSequence && header->nlmsg_pid == m_portId;
    if (!ofOurDump) {
        if (isChangeNotice(header->nlmsg_type)) {
            m_dumpAgain = true;
        }
        return;
    }
    if (header->nlmsg_type == NLMSG_DONE) {
        m_dumpRunning = false;
        report(m_dumpSawDefaultRoute);
    } else if (header->nlmsg_type == NLMSG_ERROR) {
        m_dumpRunning = false;
        m_dumpAgain = false;
        retryRouteDumpLater();
    } else if (isUsableDefaultRoute(header)) {
        m_dumpSawDefaultRoute = true;
    }
}

} // namespace qv
