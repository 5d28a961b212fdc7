#include "support/S3FaultProxy.h"

#include <memory>

namespace qv::test {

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
{
    m_server.setKeptBodySize(64 * 1024);
    m_server.forwardTo(upstreamPort);
}

void S3FaultProxy::answerInstead(QByteArray method, QByteArray part, int nth, int times, QByteArray answer)
{
    auto seen = std::make_shared<int>(0);
    m_server.setResponder([=](const RecordedRequest& request, int) {
        RecordedAnswer result;
        result.forward = true;
        if (request.method == method && request.path.contains(part)) {
            ++*seen;
            if (*seen >= nth && *seen < nth + times) {
                result.forward = false;
                result.raw = answer;
            }
        }
        return result;
    });
}

void S3FaultProxy::dropAnswers(QByteArray method, QByteArray part, int nth, int times)
{
    auto seen = std::make_shared<int>(0);
    m_server.setResponder([=](const RecordedRequest& request, int) {
        RecordedAnswer result;
        result.forward = true;
        if (request.method == method && request.path.contains(part)) {
            ++*seen;
            result.dropAnswer = *seen >= nth && *seen < nth + times;
        }
        return result;
    });
}

QList<S3FaultProxy::Request> S3FaultProxy::requests(const QByteArray& method, const QByteArray& part) const
{
    QList<Request> matching;
    for (const RecordedRequest& recorded : m_server.requests(method, part)) {
        matching << Request {recorded.method, recorded.path, recorded.headers, recorded.bodySize,
            recorded.bodySha256, recorded.body, recorded.forwarded};
    }
    return matching;
}

} // namespace qv::test
