#pragma once

#include "net/HttpClient.h"
#include "upload/storage/S3Client.h"

#include <QObject>

namespace qv::storage {

// A request in steps that ends with one answer to its caller's handler:
// once, and never after cancel().
template<class Handler> class AnsweringOperation : public S3Client::Operation
{
public:
    ~AnsweringOperation() override { cancel(); }

    void cancel() override
    {
        m_ended = true;
        m_handler = {};
        if (m_transfer != 0) {
            m_client.http().cancel(m_transfer);
            m_transfer = 0;
        }
    }

protected:
    AnsweringOperation(S3Client& client, HttpClient::TransferId id, Handler handler)
        : m_client(client)
        , m_id(id)
        , m_handler(std::move(handler))
    { }

    template<class Value> void answer(const Value& value)
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        m_client.retire(m_id);
        const Handler handler = std::move(m_handler);
        if (handler) {
            handler(value);
        }
    }

    S3Client& m_client;
    HttpClient::TransferId m_id;
    Handler m_handler;
    HttpClient::TransferId m_transfer = 0;
    bool m_ended = false;
    QObject m_context; // of queued steps
};

} // namespace qv::storage
