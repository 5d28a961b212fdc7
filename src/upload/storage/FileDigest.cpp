#include "upload/storage/FileDigest.h"

#include "net/HttpClient.h"

#include <QCryptographicHash>
#include <QFile>

namespace qv::storage {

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
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (left > 0) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            return Error {HttpErrorCode::kCancelled, {}};
        }
        const qint64 got = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
        if (got <= 0) {
            return fail(got < 0 ? file.errorString() : QStringLiteral("%1: the file ended early").arg(path));
        }
        hash.addData(QByteArrayView(buffer.constData(), got));
        left -= got;
    }
    return hash.result().toHex();
}

} // namespace qv::storage
