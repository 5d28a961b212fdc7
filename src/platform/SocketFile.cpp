#include "platform/SocketFile.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::socketfile {

Kind kindAt(const QString& path)
{
    struct stat info
    { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return Kind::Missing;
    }
    return S_ISSOCK(info.st_mode) ? Kind::Socket : Kind::Other;
}

bool restrictToOwner(const QString& path)
{
    return ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0;
}

void keepAcross(const QString& path, const std::function<void()>& removal)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray kept = name + ".keep";
    ::unlink(kept.constData());
    const bool linked = ::link(name.constData(), kept.constData()) == 0;
    removal();
    if (linked && ::rename(kept.constData(), name.constData()) != 0) {
        ::unlink(kept.constData());
    }
}

} // namespace qv::socketfile
