#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Turns the process signals the Agent handles into Qt signals on the main
// thread: SIGTERM and SIGINT (a stop by systemd, a Ctrl-C in a terminal) end
// the Agent the orderly way; SIGUSR1 asks for a report of its state in the
// system log. The handler only writes the signal's number into a pipe
// (async-signal-safe); a socket notifier reads it in the event loop. Once the
// orderly end runs (absorbDuringEnd()), these signals are logged and ignored,
// to the last instruction of the process: only SIGKILL cuts the end short.
// One instance per process.
namespace qv {

class ProcessSignals : public QObject
{
    Q_OBJECT
public:
    explicit ProcessSignals(QObject* parent = nullptr);
    ~ProcessSignals() override;

    // Installs the handlers. False, with a reason, when the pipe cannot be made
    // or another instance is installed.
    bool install(QString* error = nullptr);

    // "SIGTERM", "SIGINT", "SIGUSR1", else "signal N".
    static QString signalName(int signalNumber);

    // The orderly end runs: from now on each handled signal is logged and
    // ignored, not emitted; and once this object is gone they stay ignored
    // (their default would end the process by the signal). Calling it again
    // does nothing.
    void absorbDuringEnd();

Q_SIGNALS:
    void terminationRequested(int signalNumber);
    void stateReportRequested();

private:
    void readPipe();

    bool m_installed = false;
    bool m_absorbing = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace qv
