#include "upload/storage/FileDigest.h"

#include "net/HttpClient.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLibrary>

#include <memory>
#include <openssl/evp.h>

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
    const auto fail = [](const QString& why) { return Error {HttpErrorCode::kFileReadUnknown, why}; };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return fail(file.errorString());
    }
    if (offset > 0 && !file.seek(offset)) {
        return fail(file.errorString());
    }
    qint64 left = length < 0 ? file.size() - offset : length;
    Sha256 hash;
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    while (left > 0) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            return Error {HttpErrorCode::kCancelled, {}};
        }
        const qint64 got = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        if (got <= 0) {
            return fail(got < 0 ? file.errorString() : QStringLiteral("%1: the file ended early").arg(path));
        }
        hash.add(buffer.constData(), got);
        left -= got;
    }
    return hash.hex();
}

} // namespace qv::storage
