// Feeds arbitrary bytes to the property-list reader, as a stored file (either
// format, XML or binary), as a bookmark and as the body of one app-link frame,
// and encodes whatever it reads again. The limits on what a list may expand to must keep every input
// cheap: libFuzzer's -rss_limit_mb and -timeout catch one that is not.

#include "wire/Bookmark.h"
#include "wire/Frame.h"
#include "wire/PropertyList.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto value = qv::plist::parse(bytes)) {
        (void)qv::plist::serialize(*value, qv::plist::Format::Binary);
        (void)qv::plist::serialize(*value, qv::plist::Format::Xml);
    }
    // A bookmark is read from the main app's data in either format.
    (void)qv::bookmark::scope(bytes);
    (void)qv::bookmark::resolve(bytes);
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(size), length);
    qv::wire::FrameReader reader;
    reader.feed(QByteArray(length, 4) + bytes);
    QVariantMap frame;
    if (reader.next(&frame) == qv::wire::FrameReader::Status::Frame) {
        (void)qv::wire::encodeFrame(frame);
    }
    return 0;
}
