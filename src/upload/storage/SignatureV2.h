#pragma once

#include "net/HttpClient.h"
#include "upload/storage/Credentials.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// AWS Signature Version 2 in the header form, as pure functions of the
// request's parts and an explicit time: no I/O, no clock.
//
//   string to sign = method \n Content-MD5 \n Content-Type \n date \n
//                    canonical amz headers  canonical resource
//   Authorization  = "AWS " access key ID ":" Base64(HMAC-SHA1(secret, string to sign))
namespace qv::storage {

// What of a request goes into its signature.
struct SignatureV2Request
{
    QByteArray method;
    // The request's headers; Content-MD5, Content-Type and every x-amz-* take part.
    HttpHeaders headers;
    QString bucket;
    // The URL's path below the bucket exactly as it is sent, percent-escapes
    // kept ("/100%25+sure_thumb.png"), starting with "/": the service signs
    // the path it received, not its decoded form.
    QString path;
    // The text of the Date header (see httpDate()).
    QByteArray date;
    // The URL's query as sent ("uploads", "partNumber=2&uploadId=..."); its
    // subresources take part in the canonical resource.
    QByteArray query = {};
};

// The headers a signed request carries.
struct SignedHeaders
{
    QByteArray date;
    QByteArray authorization;
};

// "Tue, 05 Mar 2019 14:07:09 GMT": the time in GMT, English names.
QByteArray httpDate(const QDateTime& time);

// One "name:value\n" line per lower-cased x-amz-* name, values of a repeated
// name joined by ",", lines in plain byte order.
QByteArray canonicalAmzHeaders(const HttpHeaders& headers);

// "/" bucket path (as sent), then "?" and the query's subresources (uploads, partNumber,
// uploadId, acl, ...) sorted by name, values decoded, a value-less one as its
// bare name: "/b/k?partNumber=2&uploadId=abc", "/b/k?uploads". Other query
// parameters take no part.
QByteArray canonicalResource(const QString& bucket, const QString& path, const QByteArray& query = {});

QByteArray stringToSignV2(const SignatureV2Request& request);

// Base64 of HMAC-SHA1 over the string to sign, keyed with the secret.
QByteArray signatureV2(const QByteArray& stringToSign, const Secret& secret);

// The Date and Authorization values for a request.
SignedHeaders signV2(const SignatureV2Request& request, const Credentials& credentials);

} // namespace qv::storage
