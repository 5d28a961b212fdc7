#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpServer>

namespace qv::test {

// A loopback HTTP/1.1 proxy in front of a real server (s3rver) that records
// every request and can answer chosen ones itself, for faults the real server
// cannot be made to show (one part of an upload refused with 500 once, a 200
// that carries an <Error>). Everything else goes to the server unchanged,
// one request per connection. It runs on the thread that made it (the test's
// main thread, while it spins the event loop).
class S3FaultProxy
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 bodySize = 0;
        QByteArray bodySha256; // hex
        QByteArray body; // kept when it is small (up to 64 KiB)
        bool forwarded = true;
        QByteArray header(const QByteArray& name) const;
    };

    explicit S3FaultProxy(quint16 upstreamPort);
    ~S3FaultProxy();
    S3FaultProxy(const S3FaultProxy&) = delete;
    S3FaultProxy& operator=(const S3FaultProxy&) = delete;

    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }

    // The nth request (from 1) with this method whose target contains `part`,
    // and the (times - 1) such requests after it, get `answer` (a whole HTTP
    // response) instead of reaching the server.
    void answerInstead(QByteArray method, QByteArray part, int nth, int times, QByteArray answer);

    QList<Request> requests() const { return m_requests; }
    // The recorded requests with this method whose target contains `part`.
    QList<Request> requests(const QByteArray& method, const QByteArray& part) const;

private:
    struct Connection;
    void onClientReadable(Connection* connection);
    void dispatch(Connection* connection);

    quint16 m_upstreamPort;
    QTcpServer m_server;
    QList<Request> m_requests;
    QList<Connection*> m_open;
    QByteArray m_ruleMethod;
    QByteArray m_rulePart;
    int m_ruleNth = 0;
    int m_ruleTimes = 0;
    QByteArray m_ruleAnswer;
    int m_ruleSeen = 0;
};

} // namespace qv::test
