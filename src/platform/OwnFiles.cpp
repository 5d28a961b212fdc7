#include "platform/OwnFiles.h"

#include "foundation/Clock.h"
#include "foundation/ReadOnlyFile.h"
#include "foundation/SystemLog.h"
#include "platform/FileDescriptor.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::ownfiles {
namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Logs a refused file once per path and reason, so that a bad file left in
// place does not fill the log at every read.
void logRefusedOnce(const QString& path, const QString& reason)
{
    static QMutex mutex;
    static QSet<QString> logged;
    {
        const QMutexLocker lock(&mutex);
        const QString key = path + QChar(0) + reason;
        if (logged.contains(key)) {
            return;
        }
        logged.insert(key);
    }
    systemLog(QStringLiteral("AGENT: ignoring the file %1: %2").arg(path, reason));
}

using Descriptor = FileDescriptor;

bool makeFolder(const QString& folder, QString* error)
{
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent != folder && !makeFolder(parent, error)) {
        return false;
    }
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create the folder %1: %2").arg(folder, errnoText(errno));
        return false;
    }
    return true;
}

// What a temporary's name adds to the name of the file it replaces: a dot
// before, so that it is hidden, and the marker and mkostemp's six characters after.
constexpr QLatin1StringView kTemporaryMarker(".partial-");
constexpr int kTemporaryRandomLength = 6;

// What setAside() adds to a file's name: the marker, then the time
// (yyyyMMddTHHmmss).
constexpr QLatin1StringView kSetAsideMarker(".bad-");
constexpr qsizetype kSetAsideTimeLength = 15;
constexpr int kSetAsideTries = 100;

} // namespace

QString temporaryTemplate(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + QLatin1String("/.") + info.fileName() + kTemporaryMarker
        + QString(kTemporaryRandomLength, QLatin1Char('X'));
}

bool isTemporary(const QString& fileName)
{
    const qsizetype marker = fileName.size() - kTemporaryRandomLength - kTemporaryMarker.size();
    if (!fileName.startsWith(QLatin1Char('.')) || marker < 2
        || QStringView(fileName).mid(marker, kTemporaryMarker.size()) != kTemporaryMarker) {
        return false;
    }
    const QStringView random = QStringView(fileName).right(kTemporaryRandomLength);
    return std::all_of(random.begin(), random.end(), [](QChar c) {
        return c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    });
}

int removeTemporaries(const QString& folder)
{
    int removed = 0;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (isTemporary(name) && QFile::remove(folder + QLatin1Char('/') + name)) {
            ++removed;
        }
    }
    if (removed > 0) {
        systemLog(QStringLiteral("AGENT: removed %1 file(s) that a cut-short write left in %2")
                      .arg(removed)
                      .arg(folder));
    }
    return removed;
}

namespace {

// read(), saying in tooLarge (where given) instead of the log that the file
// holds more than limit.
std::optional<QByteArray> readWithin(const QString& path, qint64 limit, QString* tooLarge)
{
    auto refuseSize = [&](const QString& reason) {
        if (tooLarge) {
            *tooLarge = reason;
        } else {
            logRefusedOnce(path, reason);
        }
    };
    const ReadOnlyFile file = openReadOnly(path, FileOrigin::Own);
    if (!file.isOpen()) {
        if (!file.isMissing()) {
            logRefusedOnce(path, file.problem);
        }
        return std::nullopt;
    }
    if (file.status.st_size > limit) {
        refuseSize(QStringLiteral("it holds %1 bytes, more than %2").arg(file.status.st_size).arg(limit));
        return std::nullopt;
    }
    // The file may grow while it is read.
    bool complete = false;
    QString problem;
    auto bytes = readUpTo(file.descriptor.get(), limit, file.status.st_size, &complete, &problem);
    if (!bytes) {
        logRefusedOnce(path, problem);
    } else if (!complete) {
        refuseSize(QStringLiteral("it holds more than %1 bytes").arg(limit));
        bytes.reset();
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> read(const QString& path, qint64 limit)
{
    return readWithin(path, limit, nullptr);
}

bool write(const QString& path, const QByteArray& bytes, QString* error, Durability durability)
{
    QString ignored;
    QString& why = error ? *error : ignored;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString folder = QFileInfo(absolute).absolutePath();
    if (!makeFolder(folder, &why)) {
        return false;
    }
    QByteArray temporary = QFile::encodeName(temporaryTemplate(absolute));
    // mkostemp makes the file 0600 whatever the umask.
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        why = QStringLiteral("cannot create a temporary file: %1").arg(errnoText(errno));
        return false;
    }
    int failure = 0;
    if (writeWhole(fd.get(), bytes, &failure)) {
        if (durability != Durability::None) {
            // The data goes out first (where the file system takes the hint), so
            // that the commit in fsync is short and holds up the process's other
            // writes (the analytics journal's) no longer.
            ::sync_file_range(fd.get(), 0, 0,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            if (::fsync(fd.get()) != 0) {
                failure = errno;
            }
        }
        if (failure == 0 && ::close(fd.release()) != 0) {
            failure = errno;
        }
    }
    if (failure != 0) {
        why = errnoText(failure);
        ::unlink(temporary.constData());
        return false;
    }
    // rename replaces a link at path itself, never the file it points to.
    if (::rename(temporary.constData(), QFile::encodeName(absolute).constData()) != 0) {
        why = errnoText(errno);
        ::unlink(temporary.constData());
        return false;
    }
    if (durability != Durability::Full) {
        return true;
    }
    const Descriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return true;
}

std::optional<QString> setAside(const QString& path, const QString& reason)
{
    const QString stem = QFileInfo(path).absoluteFilePath() + kSetAsideMarker
        + Clock::system().now().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
    const QByteArray from = QFile::encodeName(path);
    int failure = 0;
    for (int n = 1; n <= kSetAsideTries; ++n) {
        const QString to = n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n);
        // No name that is taken is replaced: an earlier bad file is kept too.
        if (::renameat2(
                AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(to).constData(), RENAME_NOREPLACE)
            == 0) {
            logRefusedOnce(path, QStringLiteral("%1; it is set aside as %2").arg(reason, to));
            return to;
        }
        failure = errno;
        // A file system without RENAME_NOREPLACE (NFS) takes a plain rename
        // to a name that is free.
        if (failure == EINVAL && !QFileInfo::exists(to)
            && ::rename(from.constData(), QFile::encodeName(to).constData()) == 0) {
            logRefusedOnce(path, QStringLiteral("%1; it is set aside as %2").arg(reason, to));
            return to;
        }
        if (failure != EEXIST) {
            break;
        }
    }
    logRefusedOnce(path, QStringLiteral("%1; it cannot be set aside: %2").arg(reason, errnoText(failure)));
    return std::nullopt;
}

bool isSetAside(const QString& fileName)
{
    const qsizetype marker = fileName.lastIndexOf(kSetAsideMarker);
    if (marker < 1) {
        return false;
    }
    // The time, then a number where that name was taken.
    const QStringView rest = QStringView(fileName).mid(marker + kSetAsideMarker.size());
    const QStringView number = rest.mid(kSetAsideTimeLength);
    auto digits = [](QStringView text) {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    };
    return rest.size() >= kSetAsideTimeLength && digits(rest.left(8)) && rest[8] == QLatin1Char('T')
        && digits(rest.mid(9, 6))
        && (number.isEmpty()
            || (number.size() >= 2 && number[0] == QLatin1Char('-') && digits(number.mid(1))));
}

std::optional<QVariant> readPropertyList(const QString& path, qint64 limit)
{
    QString tooLarge;
    const auto bytes = readWithin(path, limit, &tooLarge);
    if (!bytes) {
        if (!tooLarge.isEmpty()) {
            setAside(path, tooLarge);
        }
        return std::nullopt;
    }
    auto value = plist::parse(*bytes);
    if (!value) {
        setAside(path, QStringLiteral("it is no property list within the limits"));
    }
    return value;
}

bool writePropertyList(
    const QString& path, const QVariant& value, plist::Format format, QString* error, Durability durability)
{
    const auto bytes = plist::serialize(value, format);
    if (!bytes) {
        if (error) {
            *error = QStringLiteral("the value has no property-list form");
        }
        return false;
    }
    return write(path, *bytes, error, durability);
}

} // namespace qv::ownfiles
