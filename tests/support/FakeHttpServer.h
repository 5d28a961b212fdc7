#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QUrl>

namespace qv::test {

// A loopback HTTP/1.1 server for what a real server cannot be made to do:
// it records the raw bytes of each request and, as told, answers, resets the
// connection part-way through the body, or stalls without reading. It runs
// on the thread that made it (the test's main thread, while it spins the loop).
class FakeHttpServer
{
public:
    enum class Behaviour {
        Answer, // reads the whole request, then sends the answer
        ResetMidBody, // reads resetAfterBytes of the body, then resets the connection
        Stall, // reads the request head, then nothing more and never answers
    };

    explicit FakeHttpServer(Behaviour behaviour = Behaviour::Answer,
        QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    quint16 port() const { return m_server.serverPort(); }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    QUrl url(const QString& path) const;

    void setResetAfterBytes(qint64 bytes) { m_resetAfter = bytes; }

    int connections() const { return m_connections; }
    // The raw requests seen so far, head and body, in arrival order.
    QList<QByteArray> requests() const { return m_requests; }
    // The head of the first request ("PUT /x HTTP/1.1\r\n...\r\n\r\n").
    QByteArray firstHead() const;
    QByteArray firstBody() const;

private:
    struct Connection;
    void onReadable(Connection& connection);

    Behaviour m_behaviour;
    QByteArray m_answer;
    qint64 m_resetAfter = 1024 * 1024;
    QTcpServer m_server;
    QList<QByteArray> m_requests;
    QList<Connection*> m_open;
    int m_connections = 0;
};

} // namespace qv::test
