#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QTcpServer;
class QTcpSocket;
class QThread;

namespace qv::test {

// A free TCP port on 127.0.0.1 (nothing listens on it when this returns).
quint16 freeLoopbackPort();

// One request as the server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray path; // the target as sent: path and query
    QList<QPair<QByteArray, QByteArray>> headers;
    // The body, de-chunked; empty when it is over the kept size (setKeptBodySize).
    QByteArray body;
    // The raw head, from the request line to the empty line that ends it.
    QByteArray head;
    qint64 bodySize = 0;
    // The body's SHA-256 in hex, when a kept size is set.
    QByteArray bodySha256;
    // It went to the upstream server (forwardTo), not answered here.
    bool forwarded = false;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    // The body parsed as a JSON object (empty when it is none).
    QJsonObject json() const;
};

// What the server answers to one request.
struct RecordedAnswer
{
    int status = 200;
    QByteArray body;
    // Close the connection without any answer.
    bool hangUp = false;
    // Answer (or hang up) this long after the request arrived, without
    // holding up other connections. With forward: the request reaches the
    // upstream server at once, and its answer is held until then.
    int delayMs = 0;
    // Further headers of the answer.
    QList<QPair<QByteArray, QByteArray>> headers = {};
    // A whole response sent as it is; the connection closes after it.
    QByteArray raw {};
    // After the body, this many bytes more (spaces), made as the socket takes
    // them and never held whole; the answer has no Content-Length and ends
    // with its connection.
    qint64 streamedBytes = 0;
    // With streamedBytes: at most this many of them a second (0: as fast as they go).
    int streamedBytesPerSecond = 0;
    // Pass the request to the upstream server (forwardTo) and its answer back.
    bool forward = false;
    // With forward: the upstream server gets the request and answers it in
    // full, but the answer is dropped and the client's connection closed
    // without any (a request applied whose answer was lost).
    bool dropAnswer = false;
};

// A small HTTP/1.1 server on 127.0.0.1 for every test that needs one: it
// records each request (method, target, headers, body) and answers what its
// responder says (200 with an empty JSON object by default). It reads
// Content-Length and chunked bodies, keeps connections alive, answers
// "Expect: 100-continue", and refuses heads over kMaxHeadBytes and bodies over
// kMaxBodyBytes. As a proxy (forwardTo) it passes requests to a real server,
// one per connection, and can still answer chosen ones itself. A fault mode
// shows what a real server cannot be made to do: reset the connection part-way
// through a body, or stall without reading it.
//
// It runs on the thread that made it (the test's main thread, while it spins
// the loop), or on a thread of its own (threaded = true) so that a client on
// the main thread can be measured alone.
class LoopbackHttpServer
{
public:
    enum class Fault {
        None,
        ResetMidBody, // reads resetAfterBytes of the body, then resets the connection
        Stall, // reads the request head, then nothing more and never answers
    };
    // index: the request's number, counting from 0.
    using Responder = std::function<RecordedAnswer(const RecordedRequest& request, int index)>;

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxHeaders = 200;
    static constexpr qint64 kMaxBodyBytes = qint64(1) << 30;

    explicit LoopbackHttpServer(bool threaded = false);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    QString baseUrl() const;
    // "127.0.0.1:PORT"
    QString hostAndPort() const;
    // "http://127.0.0.1:PORT" + path
    QUrl url(const QString& path) const;

    void setResponder(Responder responder);
    // Answers every request with this status (and body).
    void answerAll(int status, QByteArray body = "{}");
    // Answers every request with this whole response, then closes its connection.
    void answerAllRaw(QByteArray response);
    // Makes the server a proxy for this port on 127.0.0.1: every request goes
    // there until setResponder says otherwise (answers with forward set).
    void forwardTo(quint16 upstreamPort);
    void setFault(Fault fault, qint64 resetAfterBytes = 1024 * 1024);
    // Keeps bodies up to this size and the SHA-256 of every body (for long uploads).
    void setKeptBodySize(qint64 bytes);

    QList<RecordedRequest> requests() const;
    // The recorded requests with this method (any when empty) whose target contains `part`.
    QList<RecordedRequest> requests(const QByteArray& method, const QByteArray& part) const;
    int count() const;
    // The connections accepted so far.
    int connections() const;
    // The most requests answered here (not forwarded) that had arrived and
    // were not yet answered at one time: with answers delayed, how many a
    // client has in flight at once.
    int mostOpenAtOnce() const;
    void clear();
    // Forgets the requests' contents and only counts them (for long runs).
    void setCountOnly(bool countOnly);

private:
    struct Connection;
    void start();
    void serve(const std::shared_ptr<Connection>& connection);
    bool readHead(Connection& connection);
    bool readBody(Connection& connection);
    void finishRequest(const std::shared_ptr<Connection>& connection);
    void deliver(const std::shared_ptr<Connection>& connection, const RecordedAnswer& answer);
    static void stream(QTcpSocket* socket, qint64 bytes, int bytesPerSecond);
    void forward(const std::shared_ptr<Connection>& connection, const RecordedRequest& request,
        bool dropAnswer, int delayMs);

    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    Responder m_responder;
    QList<RecordedRequest> m_requests;
    int m_count = 0;
    int m_connections = 0;
    int m_open = 0;
    int m_mostOpen = 0;
    bool m_countOnly = false;
    quint16 m_upstreamPort = 0;
    Fault m_fault = Fault::None;
    qint64 m_resetAfter = 1024 * 1024;
    qint64 m_keptBodySize = -1;
};

} // namespace qv::test
