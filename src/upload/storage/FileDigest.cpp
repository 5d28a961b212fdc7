#include "upload/storage/FileDigest.h"

#include "net/HttpClient.h"
#include "net/ReadableFile.h"
#include "upload/storage/Multipart.h"

#include <QCryptographicHash>
#include <QLibrary>

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace qv::storage {
namespace {

// libcrypto's SHA-256, several times as fast as Qt's own: over plain HTTP
// every byte of a version 4 upload goes through it. It is loaded with the
// first digest (the Agent links no TLS library; libcurl's module brings the
// same one), and Qt's serves when it cannot be.
struct Crypto
{
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;

    bool loaded() const { return newContext && freeContext && sha256 && init && update && final; }

    static const Crypto& get()
    {
        static const Crypto crypto = [] {
            Crypto made;
            QLibrary library(QStringLiteral("crypto"), 3);
            if (!library.load()) {
                return made;
            }
            made.newContext = reinterpret_cast<decltype(newContext)>(library.resolve("EVP_MD_CTX_new"));
            made.freeContext = reinterpret_cast<decltype(freeContext)>(library.resolve("EVP_MD_CTX_free"));
            made.sha256 = reinterpret_cast<decltype(sha256)>(library.resolve("EVP_sha256"));
            made.init = reinterpret_cast<decltype(init)>(library.resolve("EVP_DigestInit_ex"));
            made.update = reinterpret_cast<decltype(update)>(library.resolve("EVP_DigestUpdate"));
            made.final = reinterpret_cast<decltype(final)>(library.resolve("EVP_DigestFinal_ex"));
            return made; // the library stays loaded (QLibrary does not unload on destruction)
        }();
        return crypto;
    }
};

// One SHA-256 in progress, on libcrypto when it could be loaded.
class Sha256
{
public:
    Sha256()
        : m_crypto(Crypto::get())
    {
        if (m_crypto.loaded()) {
            m_context = m_crypto.newContext();
            if (m_context && m_crypto.init(m_context, m_crypto.sha256(), nullptr) != 1) {
                m_crypto.freeContext(m_context);
                m_context = nullptr;
            }
        }
    }
    ~Sha256()
    {
        if (m_context) {
            m_crypto.freeContext(m_context);
        }
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qint64 size)
    {
        if (m_context) {
            m_crypto.update(m_context, data, size_t(size));
        } else {
            m_fallback.addData(QByteArrayView(data, size));
        }
    }

    QByteArray hex()
    {
        if (!m_context) {
            return m_fallback.result().toHex();
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        m_crypto.final(m_context, digest, &length);
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    const Crypto& m_crypto;
    EVP_MD_CTX* m_context = nullptr;
    QCryptographicHash m_fallback {QCryptographicHash::Sha256};
};

} // namespace

Result<QByteArray> sha256HexOfFile(
    const QString& path, qint64 offset, qint64 length, const std::atomic<bool>* stop)
{
    const Result<ReadableFile> file = openForReading(path);
    if (!file) {
        return Error {HttpErrorCode::kFileReadUnknown, file.error().description};
    }
    return sha256HexOfDescriptor(file->descriptor.get(), path, offset, length, stop);
}

Result<QByteArray> sha256HexOfDescriptor(
    int fd, const QString& path, qint64 offset, qint64 length, const std::atomic<bool>* stop)
{
    const auto fail = [&path](const QString& why) {
        return Error {HttpErrorCode::kFileReadUnknown, QStringLiteral("%1: %2").arg(path, why)};
    };
    qint64 left = length;
    if (left < 0) {
        const std::optional<FileIdentity> identity = identityOfDescriptor(fd);
        if (!identity) {
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        }
        left = identity->size - offset;
    }
    if (offset < 0 || left < 0) {
        return fail(QStringLiteral("the file ended early"));
    }
    Sha256 hash;
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    qint64 at = offset;
    while (left > 0) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            return Error {HttpErrorCode::kCancelled, {}};
        }
        ssize_t got;
        do {
            got = ::pread(fd, buffer.data(), size_t(std::min<qint64>(left, buffer.size())), off_t(at));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return fail(got < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                : QStringLiteral("the file ended early"));
        }
        hash.add(buffer.constData(), got);
        left -= got;
        at += got;
    }
    return hash.hex();
}

Result<QByteArray> objectETagOfDescriptor(
    int fd, const QString& path, qint64 size, qint64 partSize, const std::atomic<bool>* stop)
{
    const qint64 step = partSize > 0 ? partSize : std::max<qint64>(size, 1);
    QList<QByteArray> partETags;
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    for (qint64 start = 0; start < size || partETags.isEmpty(); start += step) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (qint64 at = start, end = std::min(size, start + step); at < end;) {
            if (stop && stop->load(std::memory_order_relaxed)) {
                return Error {HttpErrorCode::kCancelled, {}};
            }
            ssize_t got;
            do {
                got = ::pread(fd, buffer.data(), size_t(std::min<qint64>(end - at, buffer.size())), off_t(at));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                return Error {HttpErrorCode::kFileReadUnknown,
                    QStringLiteral("%1: %2").arg(path,
                        got < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("the file ended early"))};
            }
            md5.addData(QByteArrayView(buffer.constData(), got));
            at += got;
        }
        partETags << '"' + md5.result().toHex() + '"';
        if (size == 0) {
            break;
        }
    }
    return partSize > 0 ? multipartObjectETag(partETags) : partETags.first();
}

} // namespace qv::storage
