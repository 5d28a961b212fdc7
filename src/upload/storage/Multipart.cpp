#include "upload/storage/Multipart.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace qv::storage {
namespace {

// The text of the first element with this local name at any depth, when the
// document's root element is `root`.
std::optional<QString> elementText(const QByteArray& xml, QLatin1StringView root, QLatin1StringView name)
{
    QXmlStreamReader reader(xml);
    bool rootSeen = false;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (!rootSeen) {
            if (reader.name() != root) {
                return std::nullopt;
            }
            rootSeen = true;
            continue;
        }
        if (reader.name() == name) {
            return reader.readElementText(QXmlStreamReader::IncludeChildElements);
        }
    }
    return std::nullopt;
}

} // namespace

bool usesMultipartUpload(qint64 fileSize, qint64 threshold)
{
    return fileSize > threshold || fileSize > kMaxSinglePutSize;
}

std::vector<PartRange> planParts(qint64 fileSize, qint64 partSize)
{
    qint64 size = std::clamp(partSize, kMinPartSize, kMaxPartSize);
    if (fileSize > size * kMaxParts) {
        size = (fileSize + kMaxParts - 1) / kMaxParts;
    }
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
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            if (reader.name() != QLatin1StringView("Error")) {
                return std::nullopt;
            }
            break;
        }
    }
    if (reader.atEnd()) {
        return std::nullopt;
    }
    return ServiceError {
        elementText(xml, QLatin1StringView("Error"), QLatin1StringView("Code")).value_or(QString()),
        elementText(xml, QLatin1StringView("Error"), QLatin1StringView("Message")).value_or(QString())};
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
