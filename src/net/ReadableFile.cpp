#include "net/ReadableFile.h"

#include "net/HttpClient.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

Result<ReadableFile> openForReading(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    FileDescriptor file(::open(name.constData(), O_RDONLY | O_CLOEXEC));
    struct stat info
    { };
    int failure = 0;
    if (!file.isOpen() || ::fstat(file.get(), &info) != 0) {
        failure = errno;
    } else if (S_ISDIR(info.st_mode)) {
        failure = EISDIR;
    }
    if (failure != 0) {
        return Error {fileReadingCode(failure),
            QStringLiteral("The file \"%1\" could not be read: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(failure)))};
    }
    return ReadableFile {std::move(file), qint64(info.st_size), identityOf(info)};
}

} // namespace qv
