#pragma once

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <memory>

namespace qv::test {

// A real DNS server (dnsmasq) on 127.0.0.1 and a free port that answers
// "myip.opendns.com" with 203.0.113.7 (or the address given) and anything else under ".test" with
// "no such name". dig's "@server" argument carries no port, so the lookup
// runs a wrapper script that calls dig with "-p PORT" added and records the
// arguments it was given.
class LocalDns
{
public:
    static constexpr const char* kAddress = "203.0.113.7";

    explicit LocalDns(const QString& folder, const QString& address = QLatin1String(kAddress))
        : m_folder(folder)
    {
        // The port is free when probed, but another process may take it before
        // dnsmasq does, or bind it beside dnsmasq (UDP sockets that both ask
        // for SO_REUSEADDR share a port): a server counts as ready only when
        // the answer to a name of this instance's own comes back and dnsmasq
        // still runs; otherwise the next port is tried.
        const QString token
            = QStringLiteral("qv%1x%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this));
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            QUdpSocket probe;
            probe.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
            m_port = probe.localPort();
            probe.close();
            if (m_dnsmasq.state() != QProcess::NotRunning) {
                m_dnsmasq.kill();
                m_dnsmasq.waitForFinished();
            }
            m_dnsmasq.setProgram(QStringLiteral("dnsmasq"));
            m_dnsmasq.setArguments({QStringLiteral("--no-daemon"), QStringLiteral("--conf-file=/dev/null"),
                QStringLiteral("--port=%1").arg(m_port), QStringLiteral("--listen-address=127.0.0.1"),
                QStringLiteral("--bind-interfaces"), QStringLiteral("--no-resolv"),
                QStringLiteral("--no-hosts"), QStringLiteral("--pid-file="), QStringLiteral("--local=/test/"),
                QStringLiteral("--address=/myip.opendns.com/%1").arg(address),
                QStringLiteral("--txt-record=instance.test,%1").arg(token)});
            m_dnsmasq.setProcessChannelMode(QProcess::ForwardedChannels);
            m_dnsmasq.start();
            m_dnsmasq.waitForStarted();
            for (int i = 0; i < 60 && m_dnsmasq.state() == QProcess::Running; ++i) {
                QProcess dig;
                dig.start(QStringLiteral("/usr/bin/dig"),
                    {QStringLiteral("+short"), QStringLiteral("+time=1"), QStringLiteral("+tries=1"),
                        QStringLiteral("-p"), QString::number(m_port), QStringLiteral("TXT"),
                        QStringLiteral("instance.test"), QStringLiteral("@127.0.0.1")});
                dig.waitForFinished();
                if (dig.readAllStandardOutput().contains(token.toLatin1())) {
                    m_ready = !m_dnsmasq.waitForFinished(100);
                    break;
                }
                QThread::msleep(50);
            }
        }

        m_wrapper = folder + QStringLiteral("/dig-wrapper");
        writeFile(m_wrapper,
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexec /usr/bin/dig -p %2 \"$@\"\n")
                .arg(argumentsFile())
                .arg(m_port)
                .toUtf8());
        QFile::setPermissions(m_wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~LocalDns()
    {
        m_dnsmasq.terminate();
        m_dnsmasq.waitForFinished();
    }

    bool ready() const { return m_ready; }
    quint16 port() const { return m_port; }
    // The program to set as lookup.dig.
    QString digProgram() const { return m_wrapper; }
    QString argumentsFile() const { return m_folder + QStringLiteral("/dig-arguments"); }

private:
    QString m_folder;
    quint16 m_port = 0;
    QProcess m_dnsmasq;
    QString m_wrapper;
    bool m_ready = false;
};

// A DNS server on 127.0.0.1 that never answers, and a dig wrapper that asks
// it (with extra dig options, such as "+time=1 +tries=1") after writing its
// process id to a file: dig then waits for its own time-outs.
class SilentResolver
{
public:
    SilentResolver(const QString& folder, const QString& name, const QString& digOptions = {})
        : m_wrapper(folder + QLatin1Char('/') + name)
        , m_pidFile(m_wrapper + QStringLiteral(".pid"))
    {
        // Without SO_REUSEADDR, so that the port it gets is no DNS server's too.
        m_socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
        writeFile(m_wrapper,
            QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec /usr/bin/dig -p %2 %3 \"$@\"\n")
                .arg(m_pidFile)
                .arg(m_socket.localPort())
                .arg(digOptions)
                .toUtf8());
        QFile::setPermissions(m_wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString digProgram() const { return m_wrapper; }
    // The process id of the last dig started, once it started.
    qint64 digPid() const { return readFile(m_pidFile).trimmed().toLongLong(); }
    bool digRunning() const
    {
        const qint64 pid = digPid();
        if (pid <= 0) {
            return false;
        }
        // A process that ended but was not reaped yet is no longer running.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype end = stat.lastIndexOf(')');
        return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
    }

private:
    QUdpSocket m_socket;
    QString m_wrapper;
    QString m_pidFile;
};

// A test suite whose tests share one local DNS server (started once per
// suite, in a scratch folder of its own).
class LocalDnsSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_home = new ScratchHome;
        s_dns = new LocalDns(s_home->path());
    }
    static void TearDownTestSuite()
    {
        delete s_dns;
        s_dns = nullptr;
        delete s_home;
        s_home = nullptr;
    }

    inline static ScratchHome* s_home = nullptr;
    inline static LocalDns* s_dns = nullptr;
};

} // namespace qv::test
