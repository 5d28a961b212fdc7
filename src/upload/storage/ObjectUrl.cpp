/*
 * Builds the address of a stored object from its key and the configured scheme, endpoint and
 * bucket. The path is formed first, then escaped by the rules of the signature version in use.
 */
#include "upload/storage/ObjectUrl.h"

#include "upload/storage/SignatureV4.h"

namespace qv::storage {
namespace {

// What may stand in a URL path besides letters, digits and "-._~".
constexpr char kPathCharacters[] = "/!$&'()*+,;=:@";

} // namespace

QString objectPath(const QString& key)
{
    // The key "a b" gives "/a+b"; version 4 escaping then turns the plus into %2B, while the other
    // branch leaves it as it is.
    QString path = key;
    path.replace(QLatin1Char(' '), QLatin1Char('+'));
    return QLatin1Char('/') + path;
}

QUrl objectUrl(const S3Config& config, const QString& key, const QByteArray& query)
{
    const QByteArray scheme = config.secure ? "https" : "http";
    const bool v4 = config.signature == SignatureVersion::V4;
    const QByteArray escapedPath
        = v4 ? encodePath(objectPath(key)) : objectPath(key).toUtf8().toPercentEncoding(kPathCharacters);
    QByteArray url;
    if (config.addressing == Addressing::Path) {
        const QByteArray bucket = v4 ? encodePath(config.bucket) : config.bucket.toUtf8().toPercentEncoding();
        url = scheme + "://" + config.endpoint.toUtf8() + '/' + bucket + escapedPath;
    } else {
        // Here the bucket is part of the host name, so it is not percent-escaped.
        url = scheme + "://" + config.bucket.toUtf8() + '.' + config.endpoint.toUtf8() + escapedPath;
    }
    if (!query.isEmpty()) {
        url += '?' + query;
    }
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

} // namespace qv::storage
