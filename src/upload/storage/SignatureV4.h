#pragma once

#include "net/HttpClient.h"
#include "upload/storage/Credentials.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// AWS Signature Version 4 in the header form, for buckets that refuse
// version 2. Pure functions of the request, the credentials and an explicit
// time: no I/O, so they are checked against fixed vectors.
//
//   canonical request = method \n canonical URI \n canonical query \n
//                       canonical headers \n signed headers \n payload hash
//   string to sign    = "AWS4-HMAC-SHA256" \n amz-date \n scope \n hex(sha256(canonical request))
//   signing key       = HMAC chain over "AWS4"+secret, date, region, service, "aws4_request"
namespace qv::storage {

inline constexpr const char* kEmptyPayloadSha256
    = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct V4Request
{
    QByteArray method;
    // The path exactly as it goes on the wire, already encoded (see encodePath()).
    QByteArray encodedPath;
    // The query as it goes on the wire ("max-keys=2&prefix=J", "uploads", "partNumber=1&uploadId=...").
    QByteArray encodedQuery;
    // Every header to sign, "host" among them; names in any case.
    HttpHeaders headers;
    // Hex SHA-256 of the body, kUnsignedPayload, or a streaming marker.
    QByteArray payloadHash;
};

struct V4Scope
{
    QString region;
    QString service = QStringLiteral("s3");
};

struct V4Signature
{
    QByteArray authorization; // the Authorization header's value
    QByteArray amzDate; // the x-amz-date header's value: 20130524T000000Z
    QByteArray canonicalRequest;
    QByteArray stringToSign;
    QByteArray signature; // hex
};

V4Signature signV4(
    const V4Request& request, const Credentials& credentials, const V4Scope& scope, const QDateTime& time);

// The amz-date form of a time: yyyyMMddTHHmmssZ in UTC.
QByteArray amzDate(const QDateTime& time);

// Percent-encodes a key for a request path: every byte but A-Z a-z 0-9 - . _ ~
// and "/" is written %XX. The same text is sent and signed.
QByteArray encodePath(const QString& path);

// Percent-encodes one query name or value (also "/").
QByteArray encodeQueryComponent(const QString& text);

// Hex SHA-256.
QByteArray sha256Hex(const QByteArray& bytes);

} // namespace qv::storage
