#include "upload/storage/SignatureV2.h"

#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QTimeZone>

#include <algorithm>
#include <map>

namespace qv::storage {
namespace {

QByteArray headerValue(const HttpHeaders& headers, const char* name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

} // namespace

QByteArray httpDate(const QDateTime& time)
{
    const QDateTime gmt = time.toTimeZone(QTimeZone::utc());
    return QLocale::c().toString(gmt, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1() + " GMT";
}

QByteArray canonicalAmzHeaders(const HttpHeaders& headers)
{
    std::map<QByteArray, QByteArray> lines; // sorted by name, byte by byte
    for (const auto& [name, value] : headers) {
        const QByteArray lowered = name.toLower();
        if (!lowered.startsWith("x-amz")) {
            continue;
        }
        auto [it, inserted] = lines.try_emplace(lowered, value);
        if (!inserted) {
            it->second += ',' + value;
        }
    }
    QByteArray text;
    for (const auto& [name, value] : lines) {
        text += name + ':' + value + '\n';
    }
    return text;
}

QByteArray canonicalResource(const QString& bucket, const QString& path, const QByteArray& query)
{
    // The subresources the service signs in version 2.
    static const QByteArrayList kSubresources {"acl", "cors", "delete", "lifecycle", "location", "logging",
        "notification", "partNumber", "policy", "requestPayment", "restore", "tagging", "torrent", "uploadId",
        "uploads", "versionId", "versioning", "versions", "website"};
    QList<QPair<QByteArray, QByteArray>> subresources;
    for (const QByteArray& part : query.split('&')) {
        const qsizetype eq = part.indexOf('=');
        const QByteArray name = QByteArray::fromPercentEncoding(eq < 0 ? part : part.left(eq));
        if (kSubresources.contains(name)) {
            subresources.append(
                {name, eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(part.mid(eq + 1))});
        }
    }
    std::sort(subresources.begin(), subresources.end());
    QByteArray resource = '/' + bucket.toUtf8() + path.toUtf8();
    char separator = '?';
    for (const auto& [name, value] : subresources) {
        resource += separator + name + (value.isEmpty() ? QByteArray() : '=' + value);
        separator = '&';
    }
    return resource;
}

QByteArray stringToSignV2(const SignatureV2Request& request)
{
    return request.method + '\n' + headerValue(request.headers, "Content-MD5") + '\n'
        + headerValue(request.headers, "Content-Type") + '\n' + request.date + '\n'
        + canonicalAmzHeaders(request.headers)
        + canonicalResource(request.bucket, request.path, request.query);
}

QByteArray signatureV2(const QByteArray& stringToSign, const Secret& secret)
{
    return QMessageAuthenticationCode::hash(stringToSign, secret.reveal().toUtf8(), QCryptographicHash::Sha1)
        .toBase64();
}

SignedHeaders signV2(const SignatureV2Request& request, const Credentials& credentials)
{
    const QByteArray signature = signatureV2(stringToSignV2(request), credentials.secret);
    return {request.date, "AWS " + credentials.accessKeyId.toUtf8() + ':' + signature};
}

} // namespace qv::storage
