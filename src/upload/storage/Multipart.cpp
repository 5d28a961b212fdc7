/*
 * Turns file sizes into part plans, reads the service's XML answers into plain values, and builds
 * the completion document and the expected ETag. Nothing is kept between calls. Reading passes
 * through openServiceXml, which leaves the reader on the root element; from there elementText
 * looks for one value, while readListing hands each child element to a callback that fills the
 * caller's locals. Listed parts and uploads are checked one by one, so an unusable entry is
 * dropped without losing its page.
 */
#include "upload/storage/Multipart.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace qv::storage {
namespace {

// The text of the first element with this local name at any depth, when the
// document's root element is `root`.
std::optional<QString> elementText(const QByteArray& xml, QLatin1StringView root, QLatin1StringView name)
{
    QXmlStreamReader reader;
    if (!openServiceXml(reader, xml, root)) {
        return std::nullopt;
    }
    // The reader already stands on the root, so only elements beneath it are compared. Reading
    // ends at the first match; what follows it is not parsed.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name) {
            return reader.readElementText(QXmlStreamReader::IncludeChildElements);
        }
    }
    return std::nullopt;
}

} // namespace

bool openServiceXml(QXmlStreamReader& reader, const QByteArray& xml, QLatin1StringView root)
{
    // These are searches of the raw bytes, so they also refuse an answer that has the words inside
    // a comment or CDATA. They depend on the NUL test: in UTF-16 each of these letters is paired
    // with a zero byte, and the searches would miss them.
    if (xml.size() > kMaxServiceXmlBytes || xml.contains('\0') || xml.contains("<!DOCTYPE")
        || xml.contains("<!ENTITY")) {
        return false;
    }
    reader.clear();
    reader.addData(xml);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            return reader.name() == root;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::Invalid:
            return false;
        // The XML declaration, comments and processing instructions may come before the root.
        default:
            break;
        }
    }
    return false;
}

bool usesMultipartUpload(qint64 fileSize, qint64 threshold)
{
    // The second test matters when the threshold is set above 5 GiB. A file exactly as large as
    // the threshold still goes as one PUT.
    return fileSize > threshold || fileSize > kMaxSinglePutSize;
}

qint64 partSizeFor(qint64 fileSize, qint64 partSize)
{
    const qint64 size = std::clamp(partSize, kMinPartSize, kMaxPartSize);
    // The division rounds up. With 5 MiB parts, 10,000 of them hold 52,428,800,000 bytes; a file
    // one byte larger gets parts of 5,242,881 bytes, where rounding down would leave a 10,001st
    // part.
    return fileSize > size * kMaxParts ? (fileSize + kMaxParts - 1) / kMaxParts : size;
}

std::vector<PartRange> planParts(qint64 fileSize, qint64 partSize)
{
    // A size that partSizeFor already gave comes through unchanged, so a caller may compute it
    // first and pass it here.
    const qint64 size = partSizeFor(fileSize, partSize);
    std::vector<PartRange> parts;
    // The test for no parts gives an empty file one part of length 0. A file of 12 MiB in 5 MiB
    // parts gets offsets 0, 5 and 10 MiB and lengths 5, 5 and 2 MiB.
    for (qint64 offset = 0; offset < fileSize || parts.empty(); offset += size) {
        parts.push_back({int(parts.size()) + 1, offset, std::min(size, fileSize - offset)});
    }
    return parts;
}

std::optional<QString> uploadIdFromResult(const QByteArray& xml)
{
    std::optional<QString> id
        = elementText(xml, QLatin1StringView("InitiateMultipartUploadResult"), QLatin1StringView("UploadId"));
    // Trimmed for the test only: the id is returned as read, and isUsableUploadId is left to
    // refuse spaces in it.
    if (id && id->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return id;
}

std::optional<ServiceError> serviceErrorFromBody(const QByteArray& xml)
{
    QXmlStreamReader reader;
    if (!openServiceXml(reader, xml, QLatin1StringView("Error"))) {
        return std::nullopt;
    }
    // Each elementText call parses the document again from its start. A missing code or message
    // becomes an empty text, so the error itself is still reported.
    return ServiceError {
        elementText(xml, QLatin1StringView("Error"), QLatin1StringView("Code")).value_or(QString()),
        elementText(xml, QLatin1StringView("Error"), QLatin1StringView("Message")).value_or(QString())};
}

bool isUsableUploadId(const QString& uploadId)
{
    if (uploadId.isEmpty() || uploadId.size() > 1024) {
        return false;
    }
    return std::all_of(
        uploadId.begin(), uploadId.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

bool isUsableETag(const QByteArray& etag)
{
    QByteArrayView inner(etag);
    // Quotes come off only as a pair; a lone one stays and fails the character test below. The
    // size test keeps a single quote from counting as both ends.
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
        inner = inner.sliced(1, inner.size() - 2);
    }
    if (inner.isEmpty() || inner.size() > 128) {
        return false;
    }
    return std::all_of(inner.begin(), inner.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'
            || c == '_' || c == '.' || c == ':';
    });
}

namespace {

// What to do with a child element of this local name; it reads the element through.
struct FieldReader
{
    const char* name;
    // Must leave the reader at this element's end. Otherwise readFields would take that end for
    // the parent's and stop before the remaining siblings.
    std::function<void()> read;
};

// Reads the child elements of the current element: each by the reader for its
// name, any other skipped.
void readFields(QXmlStreamReader& reader, std::initializer_list<FieldReader> fields)
{
    // Ends at the parent's end tag, which lets readPart and readUpload run inside a listing's own
    // loop, but also on a parse error.
    while (reader.readNextStartElement()) {
        const QStringView name = reader.name();
        const auto field = std::find_if(fields.begin(), fields.end(),
            [&](const FieldReader& f) { return name == QLatin1StringView(f.name); });
        if (field != fields.end()) {
            field->read();
        } else {
            reader.skipCurrentElement();
        }
    }
}

// Reads a listing page whose root element is `root` through `fields`; false
// when it is not one or is not well-formed.
bool readListing(QXmlStreamReader& reader, const QByteArray& xml, const char* root,
    std::initializer_list<FieldReader> fields)
{
    if (!openServiceXml(reader, xml, QLatin1StringView(root))) {
        return false;
    }
    readFields(reader, fields);
    // An answer cut off midway also ends the loop above, and would pass for a shorter page without
    // this test. Fields may be filled by then, so callers discard them on false.
    return !reader.hasError();
}

bool readIsTruncated(QXmlStreamReader& reader)
{
    return reader.readElementText() == QLatin1String("true");
}

// A listed part number: none unless it is one a part may have.
std::optional<int> partNumberMarker(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value > 0 && value <= kMaxParts ? std::optional<int>(value) : std::nullopt;
}

// A listed <Part>; none unless its number, size and ETag are usable.
std::optional<StoredPart> readPart(QXmlStreamReader& reader)
{
    StoredPart part;
    // These stay false when the element is absent, so a part listed without a size is refused, not
    // taken as one of 0 bytes.
    bool numberOk = false;
    bool sizeOk = false;
    readFields(reader,
        {
            {"PartNumber", [&] { part.number = reader.readElementText().toInt(&numberOk); }},
            {"ETag", [&] { part.etag = reader.readElementText().toLatin1(); }},
            {"Size", [&] { part.size = reader.readElementText().toLongLong(&sizeOk); }},
        });
    const bool usable = numberOk && part.number >= 1 && part.number <= kMaxParts && sizeOk && part.size >= 0
        && part.size <= kMaxPartSize && isUsableETag(part.etag);
    return usable ? std::optional<StoredPart>(std::move(part)) : std::nullopt;
}

// A listed <Upload>, its key and id as given.
OpenMultipartUpload readUpload(QXmlStreamReader& reader)
{
    OpenMultipartUpload upload;
    readFields(reader,
        {
            {"Key", [&] { upload.key = reader.readElementText(); }},
            {"UploadId", [&] { upload.uploadId = reader.readElementText(); }},
        });
    return upload;
}

} // namespace

std::optional<ListedParts> listedPartsFromResult(const QByteArray& xml)
{
    QXmlStreamReader reader;
    ListedParts listed;
    // Kept apart until the page is read, as the flag and the marker may come in either order.
    bool truncated = false;
    std::optional<int> marker;
    const bool read = readListing(reader, xml, "ListPartsResult",
        {
            {"IsTruncated", [&] { truncated = readIsTruncated(reader); }},
            {"NextPartNumberMarker", [&] { marker = partNumberMarker(reader.readElementText()); }},
            {"Part",
                [&] {
                    // Read even when the list is full, because the element has to be consumed for
                    // the loop to go on.
                    auto part = readPart(reader);
                    if (part && listed.parts.size() < std::size_t(kMaxParts)) {
                        listed.parts.push_back(std::move(*part));
                    }
                }},
        });
    if (!read) {
        return std::nullopt;
    }
    if (truncated) {
        listed.nextMarker = marker;
    }
    return listed;
}

std::optional<ListedUploads> listedUploadsFromResult(const QByteArray& xml, const QString& prefix)
{
    constexpr std::size_t kMaxUploadsOnAPage = 1000;
    constexpr qsizetype kMaxKeyBytes = 1024;
    const auto usableKey = [&prefix](const QString& key) {
        // The length is counted in UTF-8 bytes, not characters: 600 letters of two bytes each make
        // 1,200 and are refused.
        return !key.isEmpty() && key.startsWith(prefix) && key.toUtf8().size() <= kMaxKeyBytes
            && std::none_of(
                key.begin(), key.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    QXmlStreamReader reader;
    ListedUploads listed;
    bool truncated = false;
    OpenMultipartUpload next;
    const bool read = readListing(reader, xml, "ListMultipartUploadsResult",
        {
            {"IsTruncated", [&] { truncated = readIsTruncated(reader); }},
            {"NextKeyMarker", [&] { next.key = reader.readElementText(); }},
            {"NextUploadIdMarker", [&] { next.uploadId = reader.readElementText(); }},
            {"Upload",
                [&] {
                    OpenMultipartUpload upload = readUpload(reader);
                    if (usableKey(upload.key) && isUsableUploadId(upload.uploadId)
                        && listed.uploads.size() < kMaxUploadsOnAPage) {
                        listed.uploads.push_back(std::move(upload));
                    }
                }},
        });
    if (!read) {
        return std::nullopt;
    }
    // A page that goes on names where: a usable key (the id may be empty
    // when the page ended between keys).
    if (truncated && usableKey(next.key) && (next.uploadId.isEmpty() || isUsableUploadId(next.uploadId))) {
        listed.next = std::move(next);
    }
    return listed;
}

QByteArray multipartObjectETag(const QList<QByteArray>& partETags)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (const QByteArray& etag : partETags) {
        QByteArrayView inner(etag);
        if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
            inner = inner.sliced(1, inner.size() - 2);
        }
        // Checked first because fromHex skips characters that are not hex digits, which would give
        // a wrong hash and no error.
        const bool hex = inner.size() == 32 && std::all_of(inner.begin(), inner.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        if (!hex) {
            return {};
        }
        // The 16 raw bytes are hashed, not the 32 digits: three parts feed in 48 bytes and the
        // result ends in -3. The order of the parts changes the hash.
        hash.addData(QByteArray::fromHex(inner.toByteArray()));
    }
    return '"' + hash.result().toHex() + '-' + QByteArray::number(partETags.size()) + '"';
}

QByteArray completeMultipartUploadBody(const QList<QByteArray>& etags)
{
    QByteArray body;
    QXmlStreamWriter writer(&body);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("CompleteMultipartUpload"));
    // Written while the root's start tag is still open, so the declaration belongs to the root and
    // its parts inherit it.
    writer.writeDefaultNamespace(QStringLiteral("http://s3.amazonaws.com/doc/2006-03-01/"));
    for (qsizetype i = 0; i < etags.size(); ++i) {
        writer.writeStartElement(QStringLiteral("Part"));
        // The number comes from the position alone, so the list needs an ETag for every part, in
        // order; a gap would shift all later numbers.
        writer.writeTextElement(QStringLiteral("PartNumber"), QString::number(i + 1));
        writer.writeTextElement(QStringLiteral("ETag"), QString::fromLatin1(etags[i]));
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return body;
}

} // namespace qv::storage
