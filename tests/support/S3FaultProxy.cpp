#include "support/S3FaultProxy.h"

#include <QCryptographicHash>
#include <QTcpSocket>

namespace qv::test {

struct S3FaultProxy::Connection
{
    QTcpSocket* client = nullptr;
    QTcpSocket* upstream = nullptr;
    QByteArray head;
    QByteArray received;
    qint64 headLength = -1;
    qint64 contentLength = 0;
    bool dispatched = false;
};

QByteArray S3FaultProxy::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

S3FaultProxy::S3FaultProxy(quint16 upstreamPort)
    : m_upstreamPort(upstreamPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto* connection = new Connection;
            connection->client = socket;
            m_open.append(connection);
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, connection] { onClientReadable(connection); });
        }
    });
}

S3FaultProxy::~S3FaultProxy()
{
    for (Connection* connection : m_open) {
        delete connection->upstream;
        delete connection->client;
        delete connection;
    }
}

void S3FaultProxy::answerInstead(QByteArray method, QByteArray part, int nth, int times, QByteArray answer)
{
    m_ruleMethod = std::move(method);
    m_rulePart = std::move(part);
    m_ruleNth = nth;
    m_ruleTimes = times;
    m_ruleAnswer = std::move(answer);
    m_ruleSeen = 0;
}

QList<S3FaultProxy::Request> S3FaultProxy::requests(const QByteArray& method, const QByteArray& part) const
{
    QList<Request> matching;
    for (const Request& request : m_requests) {
        if (request.method == method && request.target.contains(part)) {
            matching << request;
        }
    }
    return matching;
}

void S3FaultProxy::onClientReadable(Connection* connection)
{
    if (connection->dispatched) {
        connection->client->readAll();
        return;
    }
    connection->received += connection->client->readAll();
    if (connection->headLength < 0) {
        const qsizetype end = connection->received.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        connection->headLength = end + 4;
        connection->head = connection->received.left(end);
        for (const QByteArray& line : connection->head.split('\n')) {
            if (line.trimmed().toLower().startsWith("content-length:")) {
                connection->contentLength = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
    }
    if (connection->received.size() - connection->headLength >= connection->contentLength) {
        dispatch(connection);
    }
}

void S3FaultProxy::dispatch(Connection* connection)
{
    connection->dispatched = true;
    const QByteArray body = connection->received.mid(connection->headLength, connection->contentLength);
    QList<QByteArray> lines = connection->head.split('\n');
    for (QByteArray& line : lines) {
        line = line.trimmed();
    }
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    QByteArray forwardedHead = lines.value(0) + "\r\n";
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = lines[i].left(colon).trimmed();
        request.headers.append({name, lines[i].mid(colon + 1).trimmed()});
        if (name.compare("connection", Qt::CaseInsensitive) != 0) {
            forwardedHead += lines[i] + "\r\n";
        }
    }
    forwardedHead += "Connection: close\r\n\r\n";
    request.bodySize = body.size();
    request.bodySha256 = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    if (body.size() <= 64 * 1024) {
        request.body = body;
    }

    bool answerHere = false;
    if (request.method == m_ruleMethod && request.target.contains(m_rulePart)) {
        ++m_ruleSeen;
        answerHere = m_ruleSeen >= m_ruleNth && m_ruleSeen < m_ruleNth + m_ruleTimes;
    }
    request.forwarded = !answerHere;
    m_requests.append(request);

    QTcpSocket* client = connection->client;
    if (answerHere) {
        client->write(m_ruleAnswer);
        client->disconnectFromHost();
        return;
    }
    connection->upstream = new QTcpSocket;
    QTcpSocket* upstream = connection->upstream;
    QObject::connect(upstream, &QTcpSocket::connected, upstream,
        [upstream, data = forwardedHead + body] { upstream->write(data); });
    QObject::connect(upstream, &QTcpSocket::readyRead, upstream,
        [upstream, client] { client->write(upstream->readAll()); });
    QObject::connect(upstream, &QTcpSocket::disconnected, upstream, [upstream, client] {
        client->write(upstream->readAll());
        client->disconnectFromHost();
    });
    upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
}

} // namespace qv::test
