/*
 * Sets up a loopback HTTP server that forwards to a real one, and injects faults into chosen
 * requests. Each fault method installs a responder that asks a counting predicate about every
 * request and fills in whether to forward, replace, drop or delay. What passed through is read
 * back from the server's own record.
 */
#include "support/S3FaultProxy.h"

#include <functional>
#include <memory>

namespace qv::test {

QByteArray S3FaultProxy::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        // HTTP header names ignore case. The first match wins when a name is repeated, and an
        // absent header reads as empty.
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

namespace {

// Whether a request is one of the chosen ones: the nth (from 1) with the
// method whose target contains `part`, or one of the (times - 1) after it.
std::function<bool(const RecordedRequest&)> chosen(QByteArray method, QByteArray part, int nth, int times)
{
    // Copies of a std::function copy what it captured; the shared pointer makes them all advance
    // one count.
    auto seen = std::make_shared<int>(0);
    return [=](const RecordedRequest& request) {
        if (request.method != method || !request.path.contains(part)) {
            return false;
        }
        // Only matching requests count, from the moment the fault was set. With nth 2 and times 3,
        // the second, third and fourth are chosen.
        ++*seen;
        return *seen >= nth && *seen < nth + times;
    };
}

} // namespace

void S3FaultProxy::answerInstead(QByteArray method, QByteArray part, int nth, int times, QByteArray answer)
{
    m_server.setResponder(
        [isChosen = chosen(method, part, nth, times), answer](const RecordedRequest& request, int) {
            RecordedAnswer result;
            // Asked once per request, since each call moves the count on; the branch below reuses
            // the result.
            result.forward = !isChosen(request);
            if (!result.forward) {
                result.raw = answer;
            }
            return result;
        });
}

void S3FaultProxy::dropAnswers(QByteArray method, QByteArray part, int nth, int times)
{
    m_server.setResponder([isChosen = chosen(method, part, nth, times)](const RecordedRequest& request, int) {
        RecordedAnswer result;
        result.forward = true;
        result.dropAnswer = isChosen(request);
        return result;
    });
}

void S3FaultProxy::delayAnswers(QByteArray method, QByteArray part, int nth, int times, int delayMs)
{
    m_server.setResponder(
        [isChosen = chosen(method, part, nth, times), delayMs](const RecordedRequest& request, int) {
            RecordedAnswer result;
            result.forward = true;
            result.delayMs = isChosen(request) ? delayMs : 0;
            return result;
        });
}

QList<S3FaultProxy::Request> S3FaultProxy::requests(const QByteArray& method, const QByteArray& part) const
{
    QList<Request> matching;
    for (const RecordedRequest& recorded : m_server.requests(method, part)) {
        // Filled by position, so the order here must follow the fields of Request.
        matching << Request {recorded.method, recorded.path, recorded.headers, recorded.bodySize,
            recorded.bodySha256, recorded.body, recorded.forwarded};
    }
    return matching;
}

} // namespace qv::test
