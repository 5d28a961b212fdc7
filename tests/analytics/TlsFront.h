/*
 * Puts a TLS endpoint before a plain HTTP server so that a client's certificate checks can be
 * tested without outside help. The constructor does the whole setup: it makes the certificates,
 * loads them and starts to listen. From then on each accepted connection gets a second socket to
 * the backend, and signals copy the bytes both ways. Check ready() before using the address, since
 * a failed setup is reported only there.
 */
#pragma once

#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

namespace qv::test {

// HTTPS on 127.0.0.1 in front of a loopback HTTP server: a certificate for
// 127.0.0.1 from a CA made for the test (openssl, in the folder given), and
// every connection's bytes passed on to the server behind it and back. The
// server's hang-up closes the TLS connection too. Runs on the thread that made
// it, while the test spins the event loop.
class TlsFront
{
public:
    TlsFront(const QString& folder, quint16 backendPort)
        : m_folder(folder)
        , m_backendPort(backendPort)
    {
        // On failure m_ready stays false and nothing listens.
        if (!makeCertificates()) {
            return;
        }
        QFile keyFile(file("server.key"));
        keyFile.open(QIODevice::ReadOnly);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // fromPath returns a list; value(0) gives a null certificate if it is empty, where at(0)
        // would be out of range.
        configuration.setLocalCertificate(QSslCertificate::fromPath(file("server.pem")).value(0));
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
        // Concerns the client's certificate, which the server does not ask for; the client's check
        // of the server is unaffected.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
            // Takes every connection that is waiting, since more than one may be queued by the
            // time the signal is handled.
            while (QTcpSocket* client = m_server.nextPendingConnection()) {
                relay(client);
            }
        });
        // Port 0 lets the system choose a free port, which hostAndPort() then reports.
        m_ready = m_server.listen(QHostAddress::LocalHost, 0);
    }

    bool ready() const { return m_ready; }
    // "127.0.0.1:PORT"
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    // The CA that signed the server's certificate, for the client.
    QString caFile() const { return file("ca.pem"); }

private:
    QString file(const char* name) const { return m_folder + QLatin1Char('/') + QLatin1String(name); }

    // True only if the command ended by itself within 30 seconds with exit code 0. A missing
    // openssl program also gives false, because waiting on a process that did not start fails.
    bool run(const QStringList& arguments) const
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_folder);
        // Lets openssl's own messages reach the test output, so a failed setup can be explained.
        openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        openssl.start(QStringLiteral("openssl"), arguments);
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }

    // The steps depend on each other: the CA first, then the server's key and request, then the
    // CA's signature on that request. The chain of && stops at the first that fails.
    bool makeCertificates() const
    {
        // An elliptic curve key, matching the QSsl::Ec with which the constructor reads it, and
        // without a passphrase, as none is supplied there.
        const QStringList ecKey {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        // Clients match an IP address against the subjectAltName, so the common name alone would
        // not do. The signing step reads this file, so it must be written first.
        writeFile(file("server.ext"),
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        return run(QStringList {QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                   + QStringList {QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                       QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                       QStringLiteral("-subj"), QStringLiteral("/CN=Quorvandel test CA"),
                       QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                       QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")})
            && run(QStringList {QStringLiteral("req"), QStringLiteral("-new")} + ecKey
                + QStringList {QStringLiteral("-keyout"), QStringLiteral("server.key"),
                    QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1")})
            && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
    }

    void relay(QTcpSocket* client)
    {
        client->setParent(&m_server);
        // A child of the client socket, so deleting the client also deletes this end.
        auto* backend = new QTcpSocket(client);
        backend->connectToHost(QHostAddress::LocalHost, m_backendPort);
        // Blocks the event loop for up to 5 seconds; a backend that cannot be reached costs the
        // client its connection.
        if (!backend->waitForConnected(5000)) {
            client->abort();
            client->deleteLater();
            return;
        }
        QObject::connect(client, &QTcpSocket::readyRead, backend,
            [client, backend] { backend->write(client->readAll()); });
        QObject::connect(backend, &QTcpSocket::readyRead, client,
            [client, backend] { client->write(backend->readAll()); });
        // disconnectFromHost first sends what is still waiting to be written, so the end of a
        // response is not cut off; abort() would drop it.
        QObject::connect(
            backend, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
        // Bytes that arrived before readyRead was connected raise no signal of their own for the
        // new slot, so they are passed on here. Without this a request that came early could hang.
        backend->write(client->readAll());
    }

    QString m_folder;
    quint16 m_backendPort;
    QSslServer m_server;
    bool m_ready = false;
};

} // namespace qv::test
