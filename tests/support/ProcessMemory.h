#pragma once

#include <QString>

#include <sys/types.h>

// What a process holds in memory, read from /proc, and a memory-limited
// control group to run one in.
namespace qv::test {

// What a process of a sanitized build holds beyond what it uses: freed
// blocks wait in AddressSanitizer's quarantine (256 MiB by default), and
// every block has red zones. Memory bounds of a test add it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr qint64 kSanitizerMemorySlack = qint64(320) << 20;
#else
inline constexpr qint64 kSanitizerMemorySlack = 0;
#endif

// Resident memory of a process (VmRSS), in bytes; -1 when it cannot be read.
qint64 residentBytes(pid_t pid);
// The most it has held resident so far (VmHWM), in bytes; -1 when unknown.
qint64 peakResidentBytes(pid_t pid);

// A memory control group (cgroup v2, or v1's memory controller) with a
// hard limit; the process added to it is killed by the kernel beyond it.
// Where no group can be made (no permission, no controller), isValid() is
// false and a test goes on with the peak figure alone.
class MemoryCgroup
{
public:
    explicit MemoryCgroup(qint64 limitBytes);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    bool add(pid_t pid) const;
    // How many times the kernel killed a process of the group for memory.
    int oomKills() const;

private:
    QString m_path;
    bool m_v2 = false;
};

} // namespace qv::test
