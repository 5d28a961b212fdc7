#pragma once

#include <QString>

// One Agent per user and socket: an exclusive flock on a file beside the app
// link's socket ("<socket>.instance"), held for the life of the process. A second
// Agent cannot take it and so never touches the first one's socket or files.
// The kernel drops the lock when the process ends, however it ends.
namespace qv {

class InstanceLock
{
public:
    enum class Result { Acquired, HeldByAnother, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file of a socket path.
    static QString lockPathFor(const QString& socketPath);

    // Takes the lock without waiting. The lock file's folder is made (mode
    // 0700) when missing; an existing one must pass socketfile::folderIsPrivate
    // before the lock file is made in it. On Failed, error says why.
    Result acquire(const QString& lockPath, QString* error = nullptr);

    bool isHeld() const { return m_fd >= 0; }
    // Whether the lock file held is still the one at its path: false once it
    // was removed or replaced (a runtime folder removed at logout takes it
    // along, and a second Agent could then take a new one).
    bool isIntact() const;
    // Lets the lock go and takes it again at the same path, in a folder made
    // again when missing (see acquire).
    Result reacquire(QString* error = nullptr);

private:
    void release();

    int m_fd = -1;
    QString m_path;
};

} // namespace qv
