#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// Frames of the app link. A frame is a 4-byte unsigned big-endian length N
// (1 to kMaxFrameLength), then N bytes of a binary property list whose root
// is a dictionary. Both directions use the same framing.
namespace qv::wire {

inline constexpr quint32 kMaxFrameLength = 256u * 1024u * 1024u;
inline constexpr int kFrameHeaderLength = 4;

// The frame of a dictionary; none (with a reason) when the dictionary holds a
// value that has no property-list form or its encoding is over the limit.
std::optional<QByteArray> encodeFrame(const QVariantMap& message, QString* error = nullptr);

// Cuts a byte stream into frames. Feed it whatever arrived, then take frames
// until it says it needs more. A length of 0 or over the limit, or a frame
// body that is no property-list dictionary, is fatal: the reader stops there
// for good and the stream cannot be read any further.
class FrameReader
{
public:
    enum class Status { NeedMore, Frame, Fatal };

    explicit FrameReader(quint32 maxFrameLength = kMaxFrameLength);

    void feed(const QByteArray& bytes);
    void feed(const char* data, qsizetype length);

    // The next whole frame into *frame, NeedMore when the bytes so far end
    // inside a frame, Fatal (see error()) once the stream is unreadable.
    Status next(QVariantMap* frame);

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    // Bytes received and not yet taken as frames.
    qsizetype pendingBytes() const { return m_buffer.size() - m_offset; }

private:
    void compact();

    quint32 m_maxFrameLength;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    QString m_error;
};

} // namespace qv::wire
