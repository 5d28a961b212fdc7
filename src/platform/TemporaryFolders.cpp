#include "platform/TemporaryFolders.h"

#include "foundation/Uuid.h"
#include "platform/FileDescriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::tempfolders {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// One removal under way: its limits and what it has done so far.
struct Sweep
{
    explicit Sweep(Limits bounds)
        : limits(bounds)
    { }
    Limits limits;
    int seen = 0;
    Removal result;
    uid_t user = ::getuid();
};

// Calls visit with each name in an open folder, as many as the sweep may
// still look at, one at a time: each is dealt with (and its folder's names)
// before the next is read, so that a sweep cut short by its limit has
// still removed what it looked at, and the next one gets further.
template<class Visit> void forEachName(int folder, Sweep& sweep, Visit visit)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) {
            ::close(copy);
        }
        sweep.result.whole = false;
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (sweep.seen >= sweep.limits.names) {
            sweep.result.whole = false;
            break;
        }
        ++sweep.seen;
        const QByteArray name(entry->d_name);
        visit(name.constData());
    }
    ::closedir(dir);
}

void removeEntry(int parent, const char* name, int level, Sweep& sweep);

// Removes what an open folder holds; its entries are at `level`.
void removeContents(int folder, int level, Sweep& sweep)
{
    if (level > sweep.limits.depth) {
        sweep.result.whole = false;
        return;
    }
    forEachName(folder, sweep, [&](const char* name) { removeEntry(folder, name, level, sweep); });
}

// Whether an open folder is this user's and the one `info` describes.
bool sameOwnFolder(int fd, const struct stat& info, uid_t user)
{
    struct stat opened
    { };
    return ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode) && opened.st_uid == user
        && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino;
}

void removeEntry(int parent, const char* name, int level, Sweep& sweep)
{
    struct stat info
    { };
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            sweep.result.whole = false;
        }
        return;
    }
    if (info.st_uid != sweep.user) {
        sweep.result.whole = false;
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        if (level >= sweep.limits.depth) {
            // Its entries would lie beyond the depth: it stays, with them.
            sweep.result.whole = false;
            return;
        }
        const FileDescriptor folder(::openat(parent, name, kFolderFlags));
        if (folder.get() < 0 || !sameOwnFolder(folder.get(), info, sweep.user)) {
            sweep.result.whole = false;
            return;
        }
        removeContents(folder.get(), level + 1, sweep);
        if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) {
            ++sweep.result.removed;
        } else {
            sweep.result.whole = false;
        }
        return;
    }
    // A file, a link (never followed: the link goes), a socket, a FIFO.
    if (::unlinkat(parent, name, 0) == 0) {
        ++sweep.result.removed;
    } else if (errno != ENOENT) {
        sweep.result.whole = false;
    }
}

// Opens a folder that must be this user's own; -1 when it is not (a link, a
// file, another user's), with *missing telling whether nothing is there.
int openOwnFolder(const QByteArray& path, bool* missing = nullptr)
{
    const int fd = ::open(path.constData(), kFolderFlags);
    if (missing) {
        *missing = fd < 0 && errno == ENOENT;
    }
    if (fd < 0) {
        return -1;
    }
    struct stat info
    { };
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Removal removeTree(const QString& path, Limits limits)
{
    Sweep sweep(limits);
    const QByteArray native = QFile::encodeName(path);
    bool missing = false;
    const FileDescriptor folder(openOwnFolder(native, &missing));
    if (folder.get() < 0) {
        sweep.result.whole = missing;
        return sweep.result;
    }
    removeContents(folder.get(), 1, sweep);
    if (sweep.result.whole) {
        if (::rmdir(native.constData()) == 0) {
            ++sweep.result.removed;
        } else {
            sweep.result.whole = false;
        }
    }
    return sweep.result;
}

std::optional<HeldFolder> HeldFolder::make(const QString& parent, QString* error)
{
    const auto fail = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return std::nullopt;
    };
    const FileDescriptor parentFd(openOwnFolder(QFile::encodeName(parent)));
    if (parentFd.get() < 0) {
        return fail(QStringLiteral("the folder %1 is not this user's own folder").arg(parent));
    }
    // A sweep of another process may take a new folder's lock, and remove it,
    // before this one does: then another name is tried.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const QString name = newUuidString();
        const QByteArray nativeName = QFile::encodeName(name);
        if (::mkdirat(parentFd.get(), nativeName.constData(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return fail(errnoText(errno));
        }
        FileDescriptor folder(::openat(parentFd.get(), nativeName.constData(), kFolderFlags));
        if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        struct stat info
        { };
        if (::fstatat(parentFd.get(), nativeName.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !sameOwnFolder(folder.get(), info, ::getuid())) {
            continue; // removed before the lock was taken
        }
        return HeldFolder(parent + QLatin1Char('/') + name, folder.release());
    }
    return fail(QStringLiteral("no new folder could be held in %1").arg(parent));
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(other.m_fd)
{
    other.m_fd = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

HeldFolder::~HeldFolder()
{
    if (m_fd >= 0) {
        ::close(m_fd); // closing the last descriptor releases the lock
    }
}

bool HeldFolder::isInPlace() const
{
    struct stat info
    { };
    return m_fd >= 0 && ::lstat(QFile::encodeName(m_path).constData(), &info) == 0
        && sameOwnFolder(m_fd, info, ::getuid());
}

Removal removeUnheld(const QString& parent, Limits limits)
{
    Sweep sweep(limits);
    bool missing = false;
    const FileDescriptor parentFd(openOwnFolder(QFile::encodeName(parent), &missing));
    if (parentFd.get() < 0) {
        sweep.result.whole = missing;
        return sweep.result;
    }
    const int area = parentFd.get();
    forEachName(area, sweep, [&](const char* name) {
        struct stat info
        { };
        if (::fstatat(area, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        if (!S_ISDIR(info.st_mode)) {
            removeEntry(area, name, 1, sweep);
            return;
        }
        const FileDescriptor folder(::openat(area, name, kFolderFlags));
        if (folder.get() < 0 || !sameOwnFolder(folder.get(), info, sweep.user)) {
            sweep.result.whole = false;
            return;
        }
        // Held by a process that runs (this one included): left alone. The
        // lock is kept while the folder goes, so that no process takes it meanwhile.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
            return;
        }
        removeContents(folder.get(), 2, sweep);
        if (::unlinkat(area, name, AT_REMOVEDIR) == 0) {
            ++sweep.result.removed;
        } else {
            sweep.result.whole = false;
        }
    });
    return sweep.result;
}

} // namespace qv::tempfolders
