#include "support/LoopbackHttpServer.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <sys/socket.h>

namespace qv::test {

namespace {

constexpr qsizetype kMaxChunkLine = 1024;

QByteArray refusal(int status, const char* reason)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

QJsonObject RecordedRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// One client connection: the bytes not parsed yet and the request being read.
struct LoopbackHttpServer::Connection
{
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    RecordedRequest request;
    bool haveHead = false;
    qint64 contentLength = 0;
    bool chunked = false;
    qint64 chunkLeft = -1; // chunked: bytes of the current chunk still to come; -1: a size line
    bool inTrailer = false;
    qint64 bodyBytesSeen = 0; // as they came over the wire, for the reset fault
    bool closing = false; // refused, reset, stalled or closing after its answer
    bool busy = false; // an answer is delayed or comes from upstream: parse nothing more
};

LoopbackHttpServer::LoopbackHttpServer(bool threaded)
{
    answerAll(200);
    if (!threaded) {
        start();
        return;
    }
    m_thread = std::make_unique<QThread>();
    m_thread->start();
    // An object of that thread to run calls there.
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    QMetaObject::invokeMethod(
        m_context, [this] { start(); }, Qt::BlockingQueuedConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    if (m_thread) {
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                delete m_server;
                delete m_context;
            },
            Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
    } else {
        delete m_server;
    }
}

void LoopbackHttpServer::start()
{
    m_server = new QTcpServer;
    m_server->setMaxPendingConnections(100000);
    m_server->listen(QHostAddress::LocalHost, 0);
    m_port = m_server->serverPort();
    QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            {
                std::lock_guard lock(m_mutex);
                ++m_connections;
            }
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            // The socket's own connections hold the state; it goes with the socket.
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, connection] { serve(connection); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("http://") + hostAndPort();
}

QString LoopbackHttpServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QUrl LoopbackHttpServer::url(const QString& path) const
{
    return QUrl(baseUrl() + path);
}

void LoopbackHttpServer::setResponder(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

void LoopbackHttpServer::answerAll(int status, QByteArray body)
{
    setResponder([status, body](const RecordedRequest&, int) {
        return RecordedAnswer {status, body, false};
    });
}

void LoopbackHttpServer::answerAllRaw(QByteArray response)
{
    setResponder([response](const RecordedRequest&, int) {
        RecordedAnswer answer;
        answer.raw = response;
        return answer;
    });
}

void LoopbackHttpServer::forwardTo(quint16 upstreamPort)
{
    {
        std::lock_guard lock(m_mutex);
        m_upstreamPort = upstreamPort;
    }
    setResponder([](const RecordedRequest&, int) {
        RecordedAnswer answer;
        answer.forward = true;
        return answer;
    });
}

void LoopbackHttpServer::setFault(Fault fault, qint64 resetAfterBytes)
{
    std::lock_guard lock(m_mutex);
    m_fault = fault;
    m_resetAfter = resetAfterBytes;
}

void LoopbackHttpServer::setKeptBodySize(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    m_keptBodySize = bytes;
}

QList<RecordedRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

QList<RecordedRequest> LoopbackHttpServer::requests(const QByteArray& method, const QByteArray& part) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : requests()) {
        if ((method.isEmpty() || request.method == method) && request.path.contains(part)) {
            matching << request;
        }
    }
    return matching;
}

int LoopbackHttpServer::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

int LoopbackHttpServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

int LoopbackHttpServer::mostOpenAtOnce() const
{
    std::lock_guard lock(m_mutex);
    return m_mostOpen;
}

void LoopbackHttpServer::clear()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_count = 0;
}

void LoopbackHttpServer::setCountOnly(bool countOnly)
{
    std::lock_guard lock(m_mutex);
    m_countOnly = countOnly;
}

void LoopbackHttpServer::serve(const std::shared_ptr<Connection>& connection)
{
    Connection& c = *connection;
    if (c.closing) {
        return; // a stalled connection leaves the rest unread: the sender's buffers fill
    }
    c.buffer += c.socket->readAll();
    while (!c.closing && !c.busy) {
        if (!c.haveHead && !readHead(c)) {
            return;
        }
        Fault fault;
        qint64 resetAfter;
        {
            std::lock_guard lock(m_mutex);
            fault = m_fault;
            resetAfter = m_resetAfter;
        }
        if (fault == Fault::Stall) {
            c.closing = true;
            c.socket->setReadBufferSize(64 * 1024);
            return;
        }
        const qsizetype before = c.buffer.size();
        const bool complete = readBody(c);
        c.bodyBytesSeen += before - c.buffer.size();
        if (fault == Fault::ResetMidBody && !c.closing && c.bodyBytesSeen + c.buffer.size() >= resetAfter) {
            // SO_LINGER with a zero time makes close() send a reset, not an orderly end.
            const linger hard {1, 0};
            ::setsockopt(int(c.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            c.closing = true;
            c.socket->abort();
            return;
        }
        if (!complete) {
            return;
        }
        finishRequest(connection);
    }
}

// Takes the head off the buffer into the request; false while it is incomplete
// or when it was refused.
bool LoopbackHttpServer::readHead(Connection& c)
{
    const qsizetype end = c.buffer.indexOf("\r\n\r\n");
    if (end < 0 || end + 4 > kMaxHeadBytes) {
        if (end >= 0 || c.buffer.size() > kMaxHeadBytes) {
            c.closing = true;
            c.socket->write(refusal(431, "Request Header Fields Too Large"));
            c.socket->disconnectFromHost();
        }
        return false;
    }
    RecordedRequest request;
    request.head = c.buffer.left(end + 4);
    const QList<QByteArray> lines = c.buffer.left(end).split('\n');
    c.buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    bool sound = requestLine.size() == 3 && lines.size() <= kMaxHeaders;
    c.contentLength = 0;
    c.chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = lines.at(i).left(colon).trimmed();
        const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool number = false;
            c.contentLength = value.toLongLong(&number);
            sound = sound && number && c.contentLength >= 0;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            c.chunked = value.compare("chunked", Qt::CaseInsensitive) == 0;
            sound = sound && c.chunked;
        }
    }
    if (!sound || c.contentLength > kMaxBodyBytes) {
        c.closing = true;
        c.socket->write(sound ? refusal(413, "Content Too Large") : refusal(400, "Bad Request"));
        c.socket->disconnectFromHost();
        return false;
    }
    c.request = std::move(request);
    c.haveHead = true;
    c.chunkLeft = -1;
    c.inTrailer = false;
    c.bodyBytesSeen = 0;
    const bool bodyComes = c.chunked || c.contentLength > 0;
    if (bodyComes && c.request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
        c.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

// Moves the body off the buffer into the request; true once it is whole.
bool LoopbackHttpServer::readBody(Connection& c)
{
    QByteArray& body = c.request.body;
    if (!c.chunked) {
        if (c.buffer.size() < c.contentLength) {
            return false;
        }
        body = c.buffer.left(c.contentLength);
        c.buffer.remove(0, c.contentLength);
        return true;
    }
    const auto refuse = [&c](int status, const char* reason) {
        c.closing = true;
        c.socket->write(refusal(status, reason));
        c.socket->disconnectFromHost();
        return false;
    };
    for (;;) {
        if (c.chunkLeft >= 0) {
            if (c.buffer.size() < c.chunkLeft + 2) {
                return false;
            }
            if (c.buffer.mid(c.chunkLeft, 2) != "\r\n") {
                return refuse(400, "Bad Request");
            }
            body += c.buffer.left(c.chunkLeft);
            c.buffer.remove(0, c.chunkLeft + 2);
            c.chunkLeft = -1;
            continue;
        }
        const qsizetype end = c.buffer.indexOf("\r\n");
        if (end < 0 || end > kMaxChunkLine) {
            return c.buffer.size() > kMaxChunkLine ? refuse(400, "Bad Request") : false;
        }
        const QByteArray line = c.buffer.left(end);
        c.buffer.remove(0, end + 2);
        if (c.inTrailer) {
            if (line.isEmpty()) {
                return true;
            }
            continue;
        }
        bool number = false;
        const qint64 size = line.split(';').value(0).trimmed().toLongLong(&number, 16);
        if (!number || size < 0) {
            return refuse(400, "Bad Request");
        }
        if (body.size() + size > kMaxBodyBytes) {
            return refuse(413, "Content Too Large");
        }
        if (size == 0) {
            c.inTrailer = true;
        } else {
            c.chunkLeft = size;
        }
    }
}

void LoopbackHttpServer::finishRequest(const std::shared_ptr<Connection>& connection)
{
    Connection& c = *connection;
    c.haveHead = false;
    RecordedRequest request = std::move(c.request);
    c.request = RecordedRequest();
    request.bodySize = request.body.size();
    Responder responder;
    int index = 0;
    RecordedRequest recorded;
    {
        std::lock_guard lock(m_mutex);
        if (m_keptBodySize >= 0) {
            request.bodySha256 = QCryptographicHash::hash(request.body, QCryptographicHash::Sha256).toHex();
        }
        recorded = request;
        if (m_keptBodySize >= 0 && recorded.bodySize > m_keptBodySize) {
            recorded.body.clear();
        }
        responder = m_responder;
        index = m_count;
    }
    // Only this thread adds requests: the index stays the count until they are recorded.
    const RecordedAnswer answer = responder(recorded, index);
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        if (!answer.forward) {
            m_mostOpen = std::max(m_mostOpen, ++m_open);
        }
        if (!m_countOnly) {
            recorded.forwarded = answer.forward;
            m_requests.append(std::move(recorded));
        }
    }
    if (request.header("Connection").compare("close", Qt::CaseInsensitive) == 0) {
        c.closing = true;
    }
    if (answer.forward) {
        forward(connection, request, answer.dropAnswer, answer.delayMs);
        return;
    }
    if (answer.delayMs > 0) {
        c.busy = true;
        QTimer::singleShot(answer.delayMs, c.socket, [this, connection, answer] {
            connection->busy = false;
            deliver(connection, answer);
            serve(connection);
        });
        return;
    }
    deliver(connection, answer);
}

void LoopbackHttpServer::deliver(const std::shared_ptr<Connection>& connection, const RecordedAnswer& answer)
{
    {
        std::lock_guard lock(m_mutex);
        --m_open;
    }
    Connection& c = *connection;
    if (answer.hangUp) {
        c.closing = true;
        c.socket->abort();
        return;
    }
    if (!answer.raw.isEmpty()) {
        c.closing = true; // one request per connection
        c.socket->write(answer.raw);
        c.socket->disconnectFromHost();
        return;
    }
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " Recorded\r\n";
    for (const auto& [name, value] : answer.headers) {
        reply += name + ": " + value + "\r\n";
    }
    if (answer.streamedBytes > 0) {
        c.closing = true;
        c.socket->write(reply + "Connection: close\r\n\r\n" + answer.body);
        stream(c.socket, answer.streamedBytes, answer.streamedBytesPerSecond);
        return;
    }
    c.socket->write(reply + "Content-Type: application/json\r\nContent-Length: "
        + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
    if (c.closing) {
        c.socket->disconnectFromHost();
    }
}

void LoopbackHttpServer::stream(QTcpSocket* socket, qint64 bytes, int bytesPerSecond)
{
    static const QByteArray filler(64 * 1024, ' ');
    constexpr qint64 kQueued = 256 * 1024;
    auto left = std::make_shared<qint64>(bytes);
    if (bytesPerSecond <= 0) {
        const auto pump = [socket, left] {
            while (*left > 0 && socket->bytesToWrite() < kQueued) {
                const qint64 n = std::min<qint64>(*left, filler.size());
                socket->write(filler.constData(), n);
                *left -= n;
            }
            if (*left == 0 && socket->bytesToWrite() == 0) {
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        pump();
        return;
    }
    auto* timer = new QTimer(socket);
    const int perTick = std::max(1, bytesPerSecond / 10);
    timer->setInterval(1000 * perTick / bytesPerSecond);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, left, perTick] {
        const qint64 n = std::min<qint64>(*left, perTick);
        socket->write(filler.constData(), n);
        *left -= n;
        if (*left == 0) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start();
}

// Sends the request to the upstream server with "Connection: close" and passes
// its answer back; the client's connection ends with the upstream's. With a
// delay the upstream's whole answer is held until that long after the request.
void LoopbackHttpServer::forward(const std::shared_ptr<Connection>& connection,
    const RecordedRequest& request, bool dropAnswer, int delayMs)
{
    Connection& c = *connection;
    c.busy = true;
    c.closing = true;
    QByteArray head = request.method + ' ' + request.path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
        static const QByteArray dropped[] = {"connection", "transfer-encoding", "content-length", "expect"};
        if (std::find(std::begin(dropped), std::end(dropped), name.toLower()) == std::end(dropped)) {
            head += name + ": " + value + "\r\n";
        }
    }
    if (request.bodySize > 0 || !request.header("Content-Length").isEmpty()) {
        head += "Content-Length: " + QByteArray::number(request.bodySize) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    quint16 port;
    {
        std::lock_guard lock(m_mutex);
        port = m_upstreamPort;
    }
    // The upstream socket is the server's, not the client's: a client socket
    // going away must not take it down while it is still signalling.
    QPointer<QTcpSocket> client = c.socket;
    auto* upstream = new QTcpSocket(m_server);
    QObject::connect(c.socket, &QObject::destroyed, upstream, [upstream] {
        upstream->disconnect();
        upstream->abort();
        upstream->deleteLater();
    });
    QObject::connect(upstream, &QTcpSocket::connected, upstream,
        [upstream, data = head + request.body] { upstream->write(data); });
    auto held = std::make_shared<QByteArray>();
    QObject::connect(
        upstream, &QTcpSocket::readyRead, upstream, [upstream, client, dropAnswer, delayMs, held] {
            const QByteArray answer = upstream->readAll();
            if (delayMs > 0) {
                held->append(answer);
            } else if (client && !dropAnswer) {
                client->write(answer);
            }
        });
    QElapsedTimer since;
    since.start();
    QObject::connect(
        upstream, &QTcpSocket::disconnected, upstream, [upstream, client, dropAnswer, delayMs, held, since] {
            if (client && delayMs > 0 && !dropAnswer) {
                if (upstream->isOpen()) {
                    held->append(upstream->readAll());
                }
                const int left = int(std::max<qint64>(0, delayMs - since.elapsed()));
                QTimer::singleShot(left, client.data(), [client, held] {
                    if (client) {
                        client->write(*held);
                        client->disconnectFromHost();
                    }
                });
            } else if (client) {
                if (dropAnswer) {
                    client->abort(); // the upstream has answered in full; the client gets nothing
                } else {
                    if (upstream->isOpen()) {
                        client->write(upstream->readAll());
                    }
                    client->disconnectFromHost();
                }
            }
            upstream->deleteLater();
        });
    QObject::connect(
        upstream, &QTcpSocket::errorOccurred, upstream, [client](QAbstractSocket::SocketError error) {
            if (client && error == QAbstractSocket::ConnectionRefusedError) {
                client->abort(); // nothing to pass back
            }
        });
    upstream->connectToHost(QHostAddress::LocalHost, port);
}

} // namespace qv::test
