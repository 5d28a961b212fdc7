// A slow disk for tests: loaded with LD_PRELOAD, it makes fsync, fdatasync
// and syncfs wait QV_SLOW_FSYNC_MS milliseconds (default 40) before the
// real call, so that a kill lands between two writes far more often.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void pauseForDisk()
{
    static const long delayMs = [] {
        const char* text = std::getenv("QV_SLOW_FSYNC_MS");
        const long value = text ? std::strtol(text, nullptr, 10) : 40;
        return value >= 0 && value <= 10000 ? value : 40;
    }();
    timespec pause {delayMs / 1000, (delayMs % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) { }
}

using SyncCall = int (*)(int);

int slowCall(const char* name, int fd)
{
    const auto real = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
    pauseForDisk();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

} // namespace

extern "C" {
int fsync(int fd)
{
    return slowCall("fsync", fd);
}
int fdatasync(int fd)
{
    return slowCall("fdatasync", fd);
}
int syncfs(int fd)
{
    return slowCall("syncfs", fd);
}
}
