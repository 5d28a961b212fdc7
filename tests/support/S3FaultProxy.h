#pragma once

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace qv::test {

// The loopback HTTP server as a proxy in front of a real server (s3rver): it
// records every request and can answer chosen ones itself, for faults the real
// server cannot be made to show (one part of an upload refused with 500 once,
// a 200 that carries an <Error>, a complete applied whose answer is lost, a
// create answered late). Everything else goes to the server
// unchanged, one request per connection. It runs on the thread that made it.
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

    QString endpoint() const { return m_server.hostAndPort(); }

    // The nth request (from 1) with this method whose target contains `part`,
    // and the (times - 1) such requests after it, get `answer` (a whole HTTP
    // response) instead of reaching the server.
    void answerInstead(QByteArray method, QByteArray part, int nth, int times, QByteArray answer);
    // The same requests reach the server, which answers them in full; the
    // answer is dropped and the client's connection closed without one, as
    // when a connection fails after the service applied the request.
    void dropAnswers(QByteArray method, QByteArray part, int nth, int times);
    // The same requests reach the server at once; its answer comes back to
    // the client delayMs after the request arrived (a slow create).
    void delayAnswers(QByteArray method, QByteArray part, int nth, int times, int delayMs);

    QList<Request> requests() const { return requests({}, {}); }
    // The recorded requests with this method whose target contains `part`.
    QList<Request> requests(const QByteArray& method, const QByteArray& part) const;

private:
    LoopbackHttpServer m_server;
};

} // namespace qv::test
