#include "upload/storage/Multipart.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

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
        default:
            break;
        }
    }
    return false;
}

bool usesMultipartUpload(qint64 fileSize, qint64 threshold)
{
    return fileSize > threshold || fileSize > kMaxSinglePutSize;
}

qint64 partSizeFor(qint64 fileSize, qint64 partSize)
{
    const qint64 size = std::clamp(partSize, kMinPartSize, kMaxPartSize);
    return fileSize > size * kMaxParts ? (fileSize + kMaxParts - 1) / kMaxParts : size;
}

std::vector<PartRange> planParts(qint64 fileSize, qint64 partSize)
{
    const qint64 size = partSizeFor(fileSize, partSize);
    std::vector<PartRange> parts;
    for (qint64 offset = 0; offset < fileSize || parts.empty(); offset += size) {
        parts.push_back({int(parts.size()) + 1, offset, std::min(size, fileSize - offset)});
    }
    return parts;
}

std::optional<QString> uploadIdFromResult(const QByteArray& xml)
{
    std::optional<QString> id
        = elementText(xml, QLatin1StringView("InitiateMultipartUploadResult"), QLatin1StringView("UploadId"));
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

std::optional<ListedParts> listedPartsFromResult(const QByteArray& xml)
{
    QXmlStreamReader reader;
    if (!openServiceXml(reader, xml, QLatin1StringView("ListPartsResult"))) {
        return std::nullopt;
    }
    ListedParts listed;
    bool truncated = false;
    std::optional<int> marker;
    while (reader.readNextStartElement()) {
        const QStringView name = reader.name();
        if (name == QLatin1StringView("IsTruncated")) {
            truncated = reader.readElementText() == QLatin1String("true");
        } else if (name == QLatin1StringView("NextPartNumberMarker")) {
            bool ok = false;
            const int value = reader.readElementText().toInt(&ok);
            marker = ok && value > 0 && value <= kMaxParts ? std::optional<int>(value) : std::nullopt;
        } else if (name == QLatin1StringView("Part")) {
            StoredPart part;
            bool numberOk = false;
            bool sizeOk = false;
            while (reader.readNextStartElement()) {
                const QStringView field = reader.name();
                if (field == QLatin1StringView("PartNumber")) {
                    part.number = reader.readElementText().toInt(&numberOk);
                } else if (field == QLatin1StringView("ETag")) {
                    part.etag = reader.readElementText().toLatin1();
                } else if (field == QLatin1StringView("Size")) {
                    part.size = reader.readElementText().toLongLong(&sizeOk);
                } else {
                    reader.skipCurrentElement();
                }
            }
            const bool usable = numberOk && part.number >= 1 && part.number <= kMaxParts && sizeOk
                && part.size >= 0 && part.size <= kMaxPartSize && isUsableETag(part.etag);
            if (usable && listed.parts.size() < std::size_t(kMaxParts)) {
                listed.parts.push_back(std::move(part));
            }
        } else {
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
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
        return !key.isEmpty() && key.startsWith(prefix) && key.toUtf8().size() <= kMaxKeyBytes
            && std::none_of(
                key.begin(), key.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    QXmlStreamReader reader;
    if (!openServiceXml(reader, xml, QLatin1StringView("ListMultipartUploadsResult"))) {
        return std::nullopt;
    }
    ListedUploads listed;
    bool truncated = false;
    OpenMultipartUpload next;
    while (reader.readNextStartElement()) {
        const QStringView name = reader.name();
        if (name == QLatin1StringView("IsTruncated")) {
            truncated = reader.readElementText() == QLatin1String("true");
        } else if (name == QLatin1StringView("NextKeyMarker")) {
            next.key = reader.readElementText();
        } else if (name == QLatin1StringView("NextUploadIdMarker")) {
            next.uploadId = reader.readElementText();
        } else if (name == QLatin1StringView("Upload")) {
            OpenMultipartUpload upload;
            while (reader.readNextStartElement()) {
                const QStringView field = reader.name();
                if (field == QLatin1StringView("Key")) {
                    upload.key = reader.readElementText();
                } else if (field == QLatin1StringView("UploadId")) {
                    upload.uploadId = reader.readElementText();
                } else {
                    reader.skipCurrentElement();
                }
            }
            if (usableKey(upload.key) && isUsableUploadId(upload.uploadId)
                && listed.uploads.size() < kMaxUploadsOnAPage) {
                listed.uploads.push_back(std::move(upload));
            }
        } else {
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
        return std::nullopt;
    }
    // A page that goes on names where: a usable key (the id may be empty
    // when the page ended between keys).
    if (truncated && usableKey(next.key) && next.key.toUtf8().size() <= kMaxKeyBytes
        && (next.uploadId.isEmpty() || isUsableUploadId(next.uploadId))) {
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
        const bool hex = inner.size() == 32 && std::all_of(inner.begin(), inner.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        if (!hex) {
            return {};
        }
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
    writer.writeDefaultNamespace(QStringLiteral("http://s3.amazonaws.com/doc/2006-03-01/"));
    for (qsizetype i = 0; i < etags.size(); ++i) {
        writer.writeStartElement(QStringLiteral("Part"));
        writer.writeTextElement(QStringLiteral("PartNumber"), QString::number(i + 1));
        writer.writeTextElement(QStringLiteral("ETag"), QString::fromLatin1(etags[i]));
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return body;
}

} // namespace qv::storage
