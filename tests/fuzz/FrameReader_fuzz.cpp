// Feeds arbitrary bytes to the app link's frame reader in pieces of varying
// size, and every frame it yields through the call decoder and the dispatch
// table, the way a connection of the Agent does.

#include "applink/AgentCalls.h"
#include "wire/Frame.h"
#include "wire/Message.h"

#include <cstddef>
#include <cstdint>

namespace {

class NullAgent final : public qv::AgentProtocol
{
public:
    void handshake() override { }
    void setInMeeting(bool) override { }
    void updateUpcomingMeetings(const QVariantList&) override { }
    void setNextAgendaPoint(const std::optional<QVariantMap>&) override { }
    void setHasAgendaTimes(bool, bool) override { }
    void uploadContent(const QVariantList&, const QString&, const QString&) override { }
    void cancelUploadForMeetingID(const QString&) override { }
    void terminateWhenPossible() override { }
    void requestAgentStatus() override { }
    void setIsLoggedIn(bool) override { }
    void setUserStorageUsage(qint64, qint64) override { }
    void identifyUser(const QString&, const QVariantMap&) override { }
    void trackEvent(const QString&, const std::optional<QString>&, const QVariantMap&) override { }
    void agentLog(const QString&, bool, bool) override { }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of the pieces the stream arrives in.
    const size_t piece = static_cast<size_t>(data[0]) * 7 + 1;
    ++data;
    --size;
    // A small limit lets the fuzzer reach the over-limit rule cheaply.
    qv::wire::FrameReader reader(1u << 20);
    NullAgent agent;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        reader.feed(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n));
        QVariantMap frame;
        while (reader.next(&frame) == qv::wire::FrameReader::Status::Frame) {
            const qv::wire::Message message = qv::wire::decodeMessage(frame);
            if (const auto* call = std::get_if<qv::wire::Call>(&message)) {
                QString error;
                qv::dispatchAgentCall(*call, agent, &error);
            }
            // Whatever was read must encode again.
            (void)qv::wire::encodeFrame(frame);
        }
        if (reader.failed()) {
            break;
        }
    }
    return 0;
}
