#include "upload/storage/FileDigest.h"

#include <QFile>

#include <memory>
#include <openssl/evp.h>

namespace qv::storage {

std::optional<QByteArray> sha256HexOfFile(
    const QString& path, qint64 offset, qint64 length, const std::atomic<bool>* stop, QString* error)
{
    const auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return fail(file.errorString());
    }
    if (offset > 0 && !file.seek(offset)) {
        return fail(file.errorString());
    }
    qint64 left = length < 0 ? file.size() - offset : length;
    // libcrypto's SHA-256, several times as fast as Qt's own: over plain HTTP
    // every byte of a version 4 upload goes through it.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        return fail(QStringLiteral("SHA-256 is not available"));
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (left > 0) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const qint64 got = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        if (got <= 0) {
            return fail(got < 0 ? file.errorString() : QStringLiteral("%1: the file ended early").arg(path));
        }
        EVP_DigestUpdate(hash.get(), buffer.constData(), size_t(got));
        left -= got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &digestLength) != 1) {
        return fail(QStringLiteral("SHA-256 is not available"));
    }
    return QByteArray(reinterpret_cast<const char*>(digest), int(digestLength)).toHex();
}

} // namespace qv::storage
