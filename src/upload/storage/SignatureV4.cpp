#include "upload/storage/SignatureV4.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QTimeZone>

#include <algorithm>

namespace qv::storage {
namespace {

QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

QByteArray percentEncode(const QByteArray& bytes, bool keepSlash)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

// Collapses runs of spaces inside a header value and trims its ends.
QByteArray trimHeaderValue(const QByteArray& value)
{
    return value.simplified();
}

QByteArray canonicalQuery(const QByteArray& encodedQuery)
{
    if (encodedQuery.isEmpty()) {
        return {};
    }
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (const QByteArray& part : encodedQuery.split('&')) {
        if (part.isEmpty()) {
            continue;
        }
        const qsizetype eq = part.indexOf('=');
        // Names and values are re-encoded from their decoded form so that the
        // canonical form does not depend on how the caller encoded them.
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        pairs.append({percentEncode(QByteArray::fromPercentEncoding(name), false),
            percentEncode(QByteArray::fromPercentEncoding(value), false)});
    }
    std::sort(pairs.begin(), pairs.end());
    QByteArrayList joined;
    for (const auto& [name, value] : pairs) {
        joined << name + '=' + value;
    }
    return joined.join('&');
}

} // namespace

QByteArray amzDate(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray encodePath(const QString& path)
{
    return percentEncode(path.toUtf8(), true);
}

QByteArray encodeQueryComponent(const QString& text)
{
    return percentEncode(text.toUtf8(), false);
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

V4Signature signV4(
    const V4Request& request, const Credentials& credentials, const V4Scope& scope, const QDateTime& time)
{
    V4Signature result;
    result.amzDate = amzDate(time);
    const QByteArray day = result.amzDate.left(8);

    // Headers: lower-case names, sorted; values trimmed; repeated names joined with ",".
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const auto& [name, value] : request.headers) {
        const QByteArray lower = name.toLower().trimmed();
        auto it
            = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
        if (it != headers.end()) {
            it->second += ',' + trimHeaderValue(value);
        } else {
            headers.append({lower, trimHeaderValue(value)});
        }
    }
    std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray canonicalHeaders;
    QByteArrayList signedNames;
    for (const auto& [name, value] : headers) {
        canonicalHeaders += name + ':' + value + '\n';
        signedNames << name;
    }
    const QByteArray signedHeaders = signedNames.join(';');

    const QByteArray path = request.encodedPath.isEmpty() ? QByteArray("/") : request.encodedPath;
    result.canonicalRequest = request.method + '\n' + path + '\n' + canonicalQuery(request.encodedQuery)
        + '\n' + canonicalHeaders + '\n' + signedHeaders + '\n' + request.payloadHash;

    const QByteArray scopeText = day + '/' + scope.region.toUtf8() + '/' + scope.service.toUtf8()
        + QByteArrayLiteral("/aws4_request");
    result.stringToSign = QByteArrayLiteral("AWS4-HMAC-SHA256\n") + result.amzDate + '\n' + scopeText + '\n'
        + sha256Hex(result.canonicalRequest);

    QByteArray key = hmac("AWS4" + credentials.secret.reveal().toUtf8(), day);
    key = hmac(key, scope.region.toUtf8());
    key = hmac(key, scope.service.toUtf8());
    key = hmac(key, QByteArrayLiteral("aws4_request"));
    result.signature = hmac(key, result.stringToSign).toHex();

    result.authorization = QByteArrayLiteral("AWS4-HMAC-SHA256 Credential=")
        + credentials.accessKeyId.toUtf8() + '/' + scopeText + QByteArrayLiteral(",SignedHeaders=")
        + signedHeaders + QByteArrayLiteral(",Signature=") + result.signature;
    return result;
}

} // namespace qv::storage
