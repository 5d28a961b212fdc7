/*
 * Reads a process's memory figures from its /proc status file, and holds processes to a memory
 * limit by writing to control files under /sys/fs/cgroup. The constructor makes the group and
 * records its path and version, which the other methods and the destructor work from. When no
 * group could be set up, the path stays empty and marks the object invalid.
 */
#include "support/ProcessMemory.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <unistd.h>

namespace qv::test {
namespace {

qint64 statusField(pid_t pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            // The rest of the line is padding, a number and the unit kB: "VmRSS: 2048 kB" gives
            // 2048 * 1024 = 2097152 bytes.
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QString groupName()
{
    return QStringLiteral("qv-test-%1-%2").arg(::getpid()).arg(quintptr(QThread::currentThreadId()), 0, 16);
}

} // namespace

qint64 residentBytes(pid_t pid)
{
    return statusField(pid, "VmRSS:");
}

qint64 peakResidentBytes(pid_t pid)
{
    return statusField(pid, "VmHWM:");
}

MemoryCgroup::MemoryCgroup(qint64 limitBytes)
{
    const QByteArray limit = QByteArray::number(limitBytes);
    const QString v2 = QStringLiteral("/sys/fs/cgroup/") + groupName();
    if (QFile::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers")) && QDir().mkdir(v2)) {
        if (writeText(v2 + QStringLiteral("/memory.max"), limit)) {
            // Without this the group's pages could move to swap instead of reaching the limit. The
            // result is ignored, since the file is absent where the kernel does not account for
            // swap.
            writeText(v2 + QStringLiteral("/memory.swap.max"), "0");
            m_path = v2;
            m_v2 = true;
            return;
        }
        QDir().rmdir(v2);
    }
    const QString v1 = QStringLiteral("/sys/fs/cgroup/memory/") + groupName();
    if (QDir().mkdir(v1)) {
        if (writeText(v1 + QStringLiteral("/memory.limit_in_bytes"), limit)) {
            // This limit counts memory and swap together, so the same number leaves no room for
            // swap. It comes second because the kernel refuses a value below the memory limit,
            // which starts out unlimited.
            writeText(v1 + QStringLiteral("/memory.memsw.limit_in_bytes"), limit);
            m_path = v1;
            return;
        }
        QDir().rmdir(v1);
    }
}

MemoryCgroup::~MemoryCgroup()
{
    if (m_path.isEmpty()) {
        return;
    }
    // Processes still in the group go back to the root before it is removed.
    const QString root = m_v2 ? QStringLiteral("/sys/fs/cgroup") : QStringLiteral("/sys/fs/cgroup/memory");
    QFile procs(m_path + QStringLiteral("/cgroup.procs"));
    if (procs.open(QIODevice::ReadOnly)) {
        for (const QByteArray& pid : procs.readAll().split('\n')) {
            if (!pid.isEmpty()) {
                // The kernel takes one PID per write to cgroup.procs, and rmdir fails while the
                // group has a process.
                writeText(root + QStringLiteral("/cgroup.procs"), pid);
            }
        }
    }
    QDir().rmdir(m_path);
}

bool MemoryCgroup::add(pid_t pid) const
{
    return isValid() && writeText(m_path + QStringLiteral("/cgroup.procs"), QByteArray::number(pid));
}

int MemoryCgroup::oomKills() const
{
    // Both versions keep the count as the line "oom_kill N" of a file of their own.
    QFile counts(m_path + (m_v2 ? QStringLiteral("/memory.events") : QStringLiteral("/memory.oom_control")));
    if (counts.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : counts.readAll().split('\n')) {
            // The space in the match keeps out v1's "oom_kill_disable" line; 9 is the length of
            // the matched text.
            if (line.startsWith("oom_kill ")) {
                return line.mid(9).toInt();
            }
        }
    }
    return 0;
}

} // namespace qv::test
