/*
 * Accepts loopback connections and keeps the raw bytes of each as one entry in m_requests. The
 * constructor's accept loop pairs each socket with a heap Connection, and each readyRead then runs
 * onReadable, which first looks for the end of the head and then acts on the body bytes counted so
 * far. Everything is driven by signals, so nothing is accepted or read unless the event loop runs.
 */
#include "support/FakeHttpServer.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace qv::test {

struct FakeHttpServer::Connection
{
    QTcpSocket* socket = nullptr;
    // An index, not a pointer, because appending a later request may move the list's elements.
    int index = -1; // into m_requests
    // Stays -1 until the blank line has arrived; afterwards it counts the head with that blank
    // line.
    qint64 headLength = -1;
    qint64 contentLength = 0;
    bool done = false;
};

FakeHttpServer::FakeHttpServer(Behaviour behaviour, QByteArray answer)
    : m_behaviour(behaviour)
    , m_answer(std::move(answer))
{
    // Port 0 lets the system pick a free port, which port() then reports.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++m_connections;
            auto* connection = new Connection;
            connection->socket = socket;
            connection->index = int(m_requests.size());
            m_requests.append(QByteArray());
            m_open.append(connection);
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, connection] { onReadable(*connection); });
        }
    });
}

FakeHttpServer::~FakeHttpServer()
{
    for (Connection* connection : m_open) {
        // The socket goes first: its readyRead handler holds the Connection pointer.
        delete connection->socket;
        delete connection;
    }
}

QUrl FakeHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

QByteArray FakeHttpServer::firstHead() const
{
    if (m_requests.isEmpty()) {
        return {};
    }
    const qsizetype end = m_requests.first().indexOf("\r\n\r\n");
    return end < 0 ? m_requests.first() : m_requests.first().left(end + 4);
}

QByteArray FakeHttpServer::firstBody() const
{
    const QByteArray head = firstHead();
    // While the head is incomplete, firstHead() returns all the bytes, so the body comes out
    // empty.
    return m_requests.isEmpty() ? QByteArray() : m_requests.first().mid(head.size());
}

void FakeHttpServer::onReadable(Connection& connection)
{
    if (connection.done) {
        return;
    }
    QByteArray& request = m_requests[connection.index];
    if (m_behaviour == Behaviour::Stall && connection.headLength >= 0) {
        return; // leaves the body unread: the sender's buffers fill and it stalls
    }
    request += connection.socket->readAll();
    if (connection.headLength < 0) {
        const qsizetype end = request.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        // For "PUT /x HTTP/1.1" and a blank line, end is 15 and the head 19 bytes long.
        connection.headLength = end + 4;
        for (const QByteArray& line : request.left(end).split('\n')) {
            if (line.trimmed().toLower().startsWith("content-length:")) {
                connection.contentLength = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        if (m_behaviour == Behaviour::Stall) {
            // Without a cap Qt would keep draining the kernel's buffer into its own, and the
            // sender would never block.
            connection.socket->setReadBufferSize(64 * 1024);
            return;
        }
    }
    // Body bytes may arrive along with the head; without a Content-Length, zero are awaited.
    const qint64 bodyBytes = request.size() - connection.headLength;
    if (m_behaviour == Behaviour::ResetMidBody && bodyBytes >= m_resetAfter) {
        // SO_LINGER with a zero time makes close() send a reset, not an orderly end.
        const linger hard {1, 0};
        ::setsockopt(int(connection.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        connection.done = true;
        connection.socket->abort();
        return;
    }
    if (m_behaviour == Behaviour::Answer && bodyBytes >= connection.contentLength) {
        connection.done = true;
        connection.socket->write(m_answer);
        connection.socket->disconnectFromHost(); // one request per connection
    }
}

} // namespace qv::test
