#include "wire/Frame.h"

#include "wire/PropertyList.h"

#include <QtEndian>

namespace qv::wire {

std::optional<QByteArray> encodeFrame(const QVariantMap& message, QString* error)
{
    const std::optional<QByteArray> body = plist::serialize(QVariant(message), plist::Format::Binary);
    if (!body) {
        if (error) {
            *error = QStringLiteral("the message holds a value that has no property-list form");
        }
        return std::nullopt;
    }
    if (body->isEmpty() || static_cast<quint64>(body->size()) > kMaxFrameLength) {
        if (error) {
            *error = QStringLiteral("the message is %1 bytes long, over the frame limit of %2 bytes")
                         .arg(body->size())
                         .arg(kMaxFrameLength);
        }
        return std::nullopt;
    }
    QByteArray frame(kFrameHeaderLength, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(body->size()), frame.data());
    frame.append(*body);
    return frame;
}

FrameReader::FrameReader(quint32 maxFrameLength)
    : m_maxFrameLength(maxFrameLength)
{ }

void FrameReader::feed(const QByteArray& bytes)
{
    feed(bytes.constData(), bytes.size());
}

void FrameReader::feed(const char* data, qsizetype length)
{
    if (failed() || length <= 0) {
        return;
    }
    compact();
    m_buffer.append(data, length);
}

void FrameReader::compact()
{
    // Drop the frames already taken once they make up most of the buffer, so
    // that a long stream of small frames costs linear time.
    if (m_offset > 0 && (m_offset >= m_buffer.size() / 2 || m_offset > 65536)) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
}

FrameReader::Status FrameReader::next(QVariantMap* frame)
{
    if (failed()) {
        return Status::Fatal;
    }
    if (pendingBytes() < kFrameHeaderLength) {
        return Status::NeedMore;
    }
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    if (length == 0 || length > m_maxFrameLength) {
        m_error
            = QStringLiteral("frame length %1 is outside 1 to %2 bytes").arg(length).arg(m_maxFrameLength);
        m_buffer.clear();
        m_offset = 0;
        return Status::Fatal;
    }
    if (pendingBytes() - kFrameHeaderLength < static_cast<qsizetype>(length)) {
        return Status::NeedMore;
    }
    const QByteArray body
        = QByteArray::fromRawData(m_buffer.constData() + m_offset + kFrameHeaderLength, length);
    // Only the binary form travels on the link; XML text is not accepted.
    std::optional<QVariantMap> dictionary;
    if (body.startsWith("bplist00")) {
        dictionary = plist::parseDictionary(body);
    }
    m_offset += kFrameHeaderLength + static_cast<qsizetype>(length);
    if (!dictionary) {
        m_error = QStringLiteral("a frame of %1 bytes is no binary property-list dictionary").arg(length);
        m_buffer.clear();
        m_offset = 0;
        return Status::Fatal;
    }
    if (frame) {
        *frame = std::move(*dictionary);
    }
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return Status::Frame;
}

} // namespace qv::wire
