// Preloaded into the browser under test. libudev takes a device only from a file system that reports
// itself as sysfs; the simulated USB device lives on a tmpfs standing in for /sys, so statfs() calls on
// paths below /sys report sysfs's magic number there. Everything else is answered as it is.
#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool below_sys(const char *path)
{
    return path && std::strncmp(path, "/sys", 4) == 0 && (path[4] == '\0' || path[4] == '/');
}

bool fd_below_sys(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return below_sys(target);
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

template <typename Buffer> void answer_sysfs(int result, Buffer *buf, bool below)
{
    if (result == 0 && buf->f_type == TMPFS_MAGIC && below)
        buf->f_type = SYSFS_MAGIC;
}

} // namespace

extern "C" {

int statfs(const char *path, struct statfs *buf)
{
    static const auto next = real<int (*)(const char *, struct statfs *)>("statfs");
    const int result = next(path, buf);
    answer_sysfs(result, buf, below_sys(path));
    return result;
}

int fstatfs(int fd, struct statfs *buf)
{
    static const auto next = real<int (*)(int, struct statfs *)>("fstatfs");
    const int result = next(fd, buf);
    answer_sysfs(result, buf, fd_below_sys(fd));
    return result;
}

int statfs64(const char *path, struct statfs64 *buf)
{
    static const auto next = real<int (*)(const char *, struct statfs64 *)>("statfs64");
    const int result = next(path, buf);
    answer_sysfs(result, buf, below_sys(path));
    return result;
}

int fstatfs64(int fd, struct statfs64 *buf)
{
    static const auto next = real<int (*)(int, struct statfs64 *)>("fstatfs64");
    const int result = next(fd, buf);
    answer_sysfs(result, buf, fd_below_sys(fd));
    return result;
}

} // extern "C"
