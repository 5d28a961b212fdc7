#include "platform/ProcessSignals.h"

#include "foundation/SystemLog.h"

#include <QSocketNotifier>
#include <QString>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGUSR1};

std::atomic<int> g_writeEnd {-1};
int g_readEnd = -1;
std::atomic<bool> g_taken {false};

extern "C" void onHandledSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int fd = g_writeEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

ProcessSignals::ProcessSignals(QObject* parent)
    : QObject(parent)
{ }

ProcessSignals::~ProcessSignals()
{
    if (!m_installed) {
        return;
    }
    // What came during the end after the event loop stopped is still in the pipe.
    if (m_absorbing) {
        readPipe();
    }
    struct sigaction action
    { };
    action.sa_handler = m_absorbing ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    m_notifier.reset();
    const int writeEnd = g_writeEnd.exchange(-1);
    ::close(writeEnd);
    ::close(g_readEnd);
    g_readEnd = -1;
    g_taken = false;
}

bool ProcessSignals::install(QString* error)
{
    if (m_installed) {
        return true;
    }
    if (g_taken.exchange(true)) {
        if (error) {
            *error = QStringLiteral("the termination signals are already handled");
        }
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) {
            *error = QStringLiteral("cannot make the signal pipe: ")
                + QString::fromLocal8Bit(std::strerror(errno));
        }
        g_taken = false;
        return false;
    }
    g_readEnd = fds[0];
    g_writeEnd = fds[1];
    m_notifier = std::make_unique<QSocketNotifier>(g_readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &ProcessSignals::readPipe);

    struct sigaction action
    { };
    action.sa_handler = onHandledSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    m_installed = true;
    return true;
}

void ProcessSignals::readPipe()
{
    unsigned char byte = 0;
    while (::read(g_readEnd, &byte, 1) == 1) {
        if (m_absorbing) {
            systemLog(QStringLiteral("AGENT: received %1 while ending; ignored").arg(signalName(byte)));
        } else if (byte == SIGUSR1) {
            Q_EMIT stateReportRequested();
        } else {
            Q_EMIT terminationRequested(byte);
        }
    }
}

void ProcessSignals::absorbDuringEnd()
{
    m_absorbing = true;
}

QString ProcessSignals::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGUSR1:
        return QStringLiteral("SIGUSR1");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace qv
