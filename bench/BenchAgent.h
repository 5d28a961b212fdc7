#pragma once

// The real Agent for the benchmarks, in a scratch home, offline, serving the
// app link on a socket of its own.

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace qv::bench {

// Starts program (the Agent, or a tool that runs it) and waits for the
// socket; its system log goes to agent.log in the home.
inline bool startAgent(QProcess& agent, const QString& program, const QStringList& arguments,
    const QTemporaryDir& home, const QString& socket)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        environment.insert(QLatin1String(name), home.path());
    }
    environment.insert(QStringLiteral("QUORVANDEL_AGENT_CONFIG"), home.filePath(QStringLiteral("none.conf")));
    environment.insert(QStringLiteral("QUORVANDEL_APPLINK_SOCKET"), socket);
    environment.insert(QStringLiteral("QUORVANDEL_NETWORK_REACHABILITY"), QStringLiteral("unreachable"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    agent.setProcessEnvironment(environment);
    agent.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    agent.setStandardErrorFile(home.filePath(QStringLiteral("agent.log")));
    agent.start(program, arguments);
    if (!agent.waitForStarted()) {
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(socket) && waited.elapsed() < 10000) {
        QThread::msleep(10);
    }
    return QFile::exists(socket);
}

} // namespace qv::bench
