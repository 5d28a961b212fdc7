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

} // namespace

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
    return ReadableFile {std::move(file), qint64(info.st_size)};
}

} // namespace qv
