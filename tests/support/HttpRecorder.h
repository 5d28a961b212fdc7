#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QTcpServer;
class QThread;

namespace qv::test {

// One request as the recorder received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    // The body parsed as a JSON object (empty when it is none).
    QJsonObject json() const;
};

// What the recorder answers.
struct RecordedAnswer
{
    int status = 200;
    QByteArray body;
    // Close the connection without any answer.
    bool hangUp = false;
    // Answer (or hang up) this long after the request arrived, without
    // holding up other connections.
    int delayMs = 0;
    // Further headers of the answer.
    QList<QPair<QByteArray, QByteArray>> headers = {};
};

// A small HTTP/1.1 server on 127.0.0.1 that records every request (method,
// path, headers, body) and answers what its responder says (200 with an
// empty JSON object by default). Keep-alive and "Expect: 100-continue" are
// understood; bodies need a Content-Length. Runs on the thread that made it,
// or on a thread of its own (threaded = true) so that a client on the main
// thread can be measured alone.
class HttpRecorder
{
public:
    // index: the request's number, counting from 0.
    using Responder = std::function<RecordedAnswer(const RecordedRequest& request, int index)>;

    explicit HttpRecorder(bool threaded = false);
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    QString baseUrl() const;
    // "127.0.0.1:PORT"
    QString hostAndPort() const;

    void setResponder(Responder responder);
    // Answers every request with this status (and body).
    void answerAll(int status, QByteArray body = "{}");

    QList<RecordedRequest> requests() const;
    int count() const;
    void clear();
    // Forgets the requests' contents and only counts them (for long runs).
    void setCountOnly(bool countOnly);

private:
    struct Connection;
    void start();
    void serve(Connection& connection);

    bool m_threaded;
    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    Responder m_responder;
    QList<RecordedRequest> m_requests;
    int m_count = 0;
    bool m_countOnly = false;
};

} // namespace qv::test
