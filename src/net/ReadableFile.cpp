#include "net/ReadableFile.h"

#include "foundation/ReadOnlyFile.h"
#include "net/HttpClient.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace qv {
namespace {

int fileReadingCode(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return HttpErrorCode::kFileNoSuchFile;
    case EACCES:
    case EPERM:
        return HttpErrorCode::kFileNoPermission;
    default:
        return HttpErrorCode::kFileReadUnknown;
    }
}

FileIdentity identityOf(const struct stat& info)
{
    const auto ns = [](const timespec& time) { return qint64(time.tv_sec) * 1000000000 + time.tv_nsec; };
    return {
        quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

} // namespace

std::optional<FileIdentity> identityOfDescriptor(int fd)
{
    struct stat info
    { };
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return identityOf(info);
}

std::optional<FileIdentity> identityOfPath(const QString& path)
{
    struct stat info
    { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return std::nullopt;
    }
    return identityOf(info);
}

Error fileChangedError(const QString& path)
{
    return {
        HttpErrorCode::kFileChanged, QStringLiteral("The file \"%1\" changed while it was sent").arg(path)};
}

Result<void> unchangedSinceOpened(const ReadableFile& file, const QString& path)
{
    if (identityOfDescriptor(file.descriptor.get()) != file.identity
        || identityOfPath(path) != file.identity) {
        return fileChangedError(path);
    }
    return {};
}

Result<ReadableFile> openForReading(const QString& path)
{
    ReadOnlyFile file = openReadOnly(path, FileOrigin::Named);
    if (!file.isOpen()) {
        return Error {fileReadingCode(file.error),
            QStringLiteral("The file \"%1\" could not be read: %2").arg(path, file.problem)};
    }
    return ReadableFile {std::move(file.descriptor), qint64(file.status.st_size), identityOf(file.status)};
}

} // namespace qv
