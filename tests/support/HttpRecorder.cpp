#include "support/HttpRecorder.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace qv::test {

struct HttpRecorder::Connection
{
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    bool continued = false;
};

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

HttpRecorder::HttpRecorder(bool threaded)
    : m_threaded(threaded)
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

HttpRecorder::~HttpRecorder()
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

void HttpRecorder::start()
{
    m_server = new QTcpServer;
    m_server->setMaxPendingConnections(100000);
    m_server->listen(QHostAddress::LocalHost, 0);
    m_port = m_server->serverPort();
    QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, connection] { serve(*connection); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString HttpRecorder::baseUrl() const
{
    return QStringLiteral("http://") + hostAndPort();
}

QString HttpRecorder::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void HttpRecorder::setResponder(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

void HttpRecorder::answerAll(int status, QByteArray body)
{
    setResponder([status, body](const RecordedRequest&, int) {
        return RecordedAnswer {status, body, false};
    });
}

QList<RecordedRequest> HttpRecorder::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int HttpRecorder::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

void HttpRecorder::clear()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_count = 0;
}

void HttpRecorder::setCountOnly(bool countOnly)
{
    std::lock_guard lock(m_mutex);
    m_countOnly = countOnly;
}

void HttpRecorder::serve(Connection& connection)
{
    QTcpSocket* socket = connection.socket;
    connection.buffer += socket->readAll();
    for (;;) {
        const qsizetype headerEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        RecordedRequest request;
        const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = lines.at(i).left(colon).trimmed();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
        }
        const qsizetype bodyStart = headerEnd + 4;
        if (connection.buffer.size() < bodyStart + length) {
            if (!connection.continued
                && request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
                connection.continued = true;
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        request.body = connection.buffer.mid(bodyStart, length);
        connection.buffer.remove(0, bodyStart + length);
        connection.continued = false;

        Responder responder;
        int index = 0;
        {
            std::lock_guard lock(m_mutex);
            responder = m_responder;
            index = m_count++;
            if (!m_countOnly) {
                m_requests.append(request);
            }
        }
        const RecordedAnswer answer = responder(request, index);
        const auto deliver = [answer](QTcpSocket* to) {
            if (answer.hangUp) {
                to->abort();
                to->deleteLater();
                return;
            }
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " Recorded\r\n";
            for (const auto& [name, value] : answer.headers) {
                reply += name + ": " + value + "\r\n";
            }
            reply += "Content-Type: application/json\r\nContent-Length: "
                + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body;
            to->write(reply);
        };
        if (answer.delayMs > 0) {
            QTimer::singleShot(answer.delayMs, socket, [socket, deliver] { deliver(socket); });
            return;
        }
        deliver(socket);
        if (answer.hangUp) {
            return;
        }
    }
}

} // namespace qv::test
