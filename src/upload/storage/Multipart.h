#pragma once

#include "net/ReadableFile.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

class QXmlStreamReader;

// The rules of multipart uploads, as pure functions: how a file is cut into
// parts, and the bodies of the service's multipart requests and answers.
namespace qv::storage {

inline constexpr qint64 kMiB = 1024 * 1024;
// The service's limits: parts of 5 MiB to 5 GiB (the last may be smaller),
// at most 10,000 of them; a single PUT stores at most 5 GiB.
inline constexpr qint64 kMinPartSize = 5 * kMiB;
inline constexpr qint64 kMaxPartSize = 5 * 1024 * kMiB;
inline constexpr int kMaxParts = 10000;
inline constexpr qint64 kMaxSinglePutSize = 5 * 1024 * kMiB;

struct PartRange
{
    int number = 0; // from 1
    qint64 offset = 0;
    qint64 length = 0;

    bool operator==(const PartRange&) const = default;
};

// The most bytes of an XML answer of the service that is read at all (and
// that its requests take, HttpRequest::maxAnswerBytes): none needs more.
inline constexpr qint64 kMaxServiceXmlBytes = kMiB;
// The most bytes of the answer of a request that gets no document back (a
// PUT, a HEAD, a DELETE): at most an <Error>.
inline constexpr qint64 kMaxServiceErrorBytes = 64 * 1024;

// Every XML answer of the service is read through here. An answer over
// kMaxServiceXmlBytes, one that is not UTF-8 (a NUL byte), and one with a
// document type declaration or an entity declaration (which the service
// never sends) is refused before any parsing, so no entity of its own is
// ever expanded; otherwise true, with the reader on the root element, when
// that element is named `root`.
bool openServiceXml(QXmlStreamReader& reader, const QByteArray& xml, QLatin1StringView root);

// Whether a file of this size goes up in parts: above the threshold, and
// always above what one PUT may carry.
bool usesMultipartUpload(qint64 fileSize, qint64 threshold);

// The size of a file's parts but the last: partSize raised to the 5 MiB
// minimum (lowered to 5 GiB), and further when 10,000 parts would not hold the file.
qint64 partSizeFor(qint64 fileSize, qint64 partSize);

// The parts of a file: partSize bytes each (raised to the 5 MiB minimum, and
// further when 10,000 parts would not hold the file), the last one shorter.
std::vector<PartRange> planParts(qint64 fileSize, qint64 partSize);

// The UploadId of an InitiateMultipartUploadResult; nothing when absent.
std::optional<QString> uploadIdFromResult(const QByteArray& xml);

// An <Error> document of the service, which may come with a status of 200.
struct ServiceError
{
    QString code;
    QString message;
};
std::optional<ServiceError> serviceErrorFromBody(const QByteArray& xml);

// A part the service has stored: its number, its ETag (as the service gives
// it, quotes included) and its size.
struct StoredPart
{
    int number = 0;
    QByteArray etag;
    qint64 size = 0;

    bool operator==(const StoredPart&) const = default;
};

// What a multipart upload has stored so far, enough to continue it: the
// upload's id, the part size it was cut by and the parts stored, in order,
// and the identity of the file as the upload opened it (none from a caller
// that did not keep it).
struct MultipartState
{
    QString uploadId;
    qint64 partSize = 0;
    std::vector<StoredPart> parts;
    std::optional<FileIdentity> file;
};

// Whether a text may be an upload id: 1 to 1,024 printable ASCII characters,
// no space. Anything else read back from a file or an answer is refused.
bool isUsableUploadId(const QString& uploadId);
// Whether a text may be a part's ETag: 1 to 128 characters of letters, digits
// and "-_.:", optionally between double quotes.
bool isUsableETag(const QByteArray& etag);

// One page of a ListPartsResult: the parts it lists (only those whose number,
// ETag and size are usable; at most 10,000) and, when the listing goes on,
// the marker of the next page. Nothing when the document is no such result.
struct ListedParts
{
    std::vector<StoredPart> parts;
    std::optional<int> nextMarker;
};
std::optional<ListedParts> listedPartsFromResult(const QByteArray& xml);

// A multipart upload in progress, as ListMultipartUploads lists it.
struct OpenMultipartUpload
{
    QString key;
    QString uploadId;

    bool operator==(const OpenMultipartUpload&) const = default;
};

// One page of a ListMultipartUploadsResult: the uploads it lists whose key
// begins with `prefix` and is 1 to 1,024 bytes without control characters,
// and whose id is usable (at most 1,000), and, when the listing goes on, the
// markers of the next page (NextKeyMarker, NextUploadIdMarker). Nothing when
// the document is no such result.
struct ListedUploads
{
    std::vector<OpenMultipartUpload> uploads;
    std::optional<OpenMultipartUpload> next;
};
std::optional<ListedUploads> listedUploadsFromResult(const QByteArray& xml, const QString& prefix);

// The ETag the service gives an object completed from parts of these ETags:
// the MD5 of their MD5s, "-" and their count, in quotes; empty when an ETag is
// not a hex MD5 (a service that makes them otherwise).
QByteArray multipartObjectETag(const QList<QByteArray>& partETags);

// The CompleteMultipartUpload document: one <Part> per ETag, numbered from 1
// in the order given.
QByteArray completeMultipartUploadBody(const QList<QByteArray>& etags);

} // namespace qv::storage
