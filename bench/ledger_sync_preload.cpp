// The disk syncs of a bench process, counted and timed: loaded with
// LD_PRELOAD into ledger_bench's measuring runs, it wraps fsync, fdatasync,
// syncfs and sync_file_range. With QV_BENCH_SYNC=skip each call returns at
// once without reaching the disk (what the bookkeeping costs without its
// syncs); otherwise the real call runs and its time is added up.
// qv_bench_sync_calls and qv_bench_sync_nanoseconds give the totals.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

std::atomic<long> calls {0};
std::atomic<long long> nanoseconds {0};

bool skipping()
{
    static const bool skip = [] {
        const char* text = std::getenv("QV_BENCH_SYNC");
        return text && std::strcmp(text, "skip") == 0;
    }();
    return skip;
}

long long now()
{
    timespec at {};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec;
}

template<typename Call> Call realCall(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

template<typename Call, typename... Args> int wrapped(Call real, Args... args)
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (skipping()) {
        return 0;
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const long long start = now();
    const int result = real(args...);
    nanoseconds.fetch_add(now() - start, std::memory_order_relaxed);
    return result;
}

using FdCall = int (*)(int);
using RangeCall = int (*)(int, off64_t, off64_t, unsigned int);

} // namespace

extern "C" {
__attribute__((visibility("default"))) long qv_bench_sync_calls()
{
    return calls.load();
}
__attribute__((visibility("default"))) long long qv_bench_sync_nanoseconds()
{
    return nanoseconds.load();
}
__attribute__((visibility("default"))) int fsync(int fd)
{
    static const auto real = realCall<FdCall>("fsync");
    return wrapped(real, fd);
}
__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static const auto real = realCall<FdCall>("fdatasync");
    return wrapped(real, fd);
}
__attribute__((visibility("default"))) int syncfs(int fd)
{
    static const auto real = realCall<FdCall>("syncfs");
    return wrapped(real, fd);
}
__attribute__((visibility("default"))) int sync_file_range(
    int fd, off64_t offset, off64_t bytes, unsigned int flags)
{
    static const auto real = realCall<RangeCall>("sync_file_range");
    return wrapped(real, fd, offset, bytes, flags);
}
}
