#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Folders of temporary files in a place other programs of the user can write
// to. Nothing here follows a link: a link is removed as a link, and what it
// points to stays. Only this user's entries are removed; every removal is
// bounded, so that a huge tree left there cannot hold the Agent up.
namespace qv::tempfolders {

// How far one removal goes: how many levels of names below its folder it
// removes (1: the folder's own entries), and how many names it looks at in
// all. What lies beyond stays.
struct Limits
{
    int depth = 4;
    int names = 10000;
};

struct Removal
{
    int removed = 0; // files, links and folders removed
    bool whole = true; // false: something stayed (over the limits, another user's, an error)
};

// Removes the folder and everything below it, within the limits. A folder
// that is a link, or another user's, is left as it is.
Removal removeTree(const QString& path, Limits limits = {});

// A folder of this process's own below a parent folder, under a new name,
// locked (flock on the folder itself) while the object lives: the lock is
// what tells removeUnheld, in this process or another, to leave it alone.
// The kernel drops the lock when the process ends, however it ends. The
// folder stays when the object goes.
class HeldFolder
{
public:
    // Made (mode 0700) and locked; none, with a reason, when the parent
    // cannot be opened as a folder or no new folder can be made in it.
    static std::optional<HeldFolder> make(const QString& parent, QString* error = nullptr);

    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    const QString& path() const { return m_path; }
    // Whether the locked folder is still the one at its path (nobody removed
    // or replaced it).
    bool isInPlace() const;

private:
    HeldFolder(QString path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    { }
    QString m_path;
    int m_fd = -1;
};

// Removes every entry of the parent folder but the folders some process
// holds (HeldFolder): the folders of processes that have ended, with what
// they hold, and anything else put there. The limits count over the whole
// sweep, the parent's own entries at depth 1.
Removal removeUnheld(const QString& parent, Limits limits = {});

} // namespace qv::tempfolders
