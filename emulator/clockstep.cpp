// A wall clock that jumps, for tests of programs that must not care: a
// library preloaded (LD_PRELOAD) beside the emulator, with
// VCIOEMU_CLOCK_STEP naming a file that holds a whole number of seconds,
// signed ("-3600", "+86400", "0"). Every reading of CLOCK_REALTIME
// (clock_gettime of CLOCK_REALTIME or CLOCK_REALTIME_COARSE, gettimeofday,
// time) returns the real time plus the step the file holds at that moment,
// and a sleep until a CLOCK_REALTIME moment (clock_nanosleep with
// TIMER_ABSTIME) waits for that moment of the stepped clock. The test
// rewrites the file (by a rename) to make the clock jump. Every other clock,
// CLOCK_MONOTONIC among them, is left alone. A missing file or one that
// holds anything else ends the process with a message: the step is what the
// file says or nothing.
//
// See interpose.cpp for why the headers' time options are switched off.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#define CLOCKSTEP_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);

[[noreturn]] void refuse(const char *what, const char *path)
{
    std::fprintf(stderr, "vcioclock: VCIOEMU_CLOCK_STEP %s: %s\n", path, what);
    std::abort();
}

// The step in seconds, read afresh: the file by raw system calls, so that no
// other interposer (the emulator's open) stands between.
int64_t step_seconds()
{
    const char *path = std::getenv("VCIOEMU_CLOCK_STEP");
    if (path == nullptr || *path == '\0')
        return 0;
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        refuse(std::strerror(errno), path);
    char text[32] = {};
    const long got = syscall(SYS_read, fd, text, sizeof(text) - 1);
    syscall(SYS_close, fd);
    if (got <= 0)
        refuse("empty or unreadable", path);
    size_t end = static_cast<size_t>(got);
    if (text[end - 1] == '\n')
        text[--end] = '\0';
    size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (digits == end)
        refuse("not a whole number of seconds", path);
    for (size_t i = digits; i < end; ++i)
        if (text[i] < '0' || text[i] > '9')
            refuse("not a whole number of seconds", path);
    errno = 0;
    const long long step = std::strtoll(text, nullptr, 10);
    if (errno != 0 || step > 100LL * 365 * 86400 || step < -100LL * 365 * 86400)
        refuse("out of range (a century either way)", path);
    return step;
}

clock_gettime_fn real_clock_gettime()
{
    static const auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool is_realtime(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

} // namespace

CLOCKSTEP_INTERPOSE int clock_gettime(clockid_t clock, timespec *now) __THROW
{
    const int result = real_clock_gettime()(clock, now);
    if (result == 0 && is_realtime(clock))
        now->tv_sec += static_cast<time_t>(step_seconds());
    return result;
}

CLOCKSTEP_INTERPOSE int gettimeofday(timeval *now, void *zone) __THROW
{
    timespec real{};
    if (real_clock_gettime()(CLOCK_REALTIME, &real) != 0)
        return -1;
    if (zone != nullptr)
        std::memset(zone, 0, 2 * sizeof(int));
    // Declared never null by the C library's header.
    now->tv_sec = real.tv_sec + static_cast<time_t>(step_seconds());
    now->tv_usec = static_cast<suseconds_t>(real.tv_nsec / 1000);
    return 0;
}

CLOCKSTEP_INTERPOSE time_t time(time_t *where) __THROW
{
    timespec real{};
    real_clock_gettime()(CLOCK_REALTIME, &real);
    const time_t now = real.tv_sec + static_cast<time_t>(step_seconds());
    if (where != nullptr)
        *where = now;
    return now;
}

CLOCKSTEP_INTERPOSE int clock_nanosleep(clockid_t clock, int flags, const timespec *moment,
                                        timespec *left)
{
    static const auto real =
        reinterpret_cast<clock_nanosleep_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    if (is_realtime(clock) && (flags & TIMER_ABSTIME) != 0 && moment != nullptr) {
        timespec real_moment = *moment;
        real_moment.tv_sec -= static_cast<time_t>(step_seconds());
        return real(clock, flags, &real_moment, left);
    }
    return real(clock, flags, moment, left);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
// Where time_t was 32 bits wide, programs built with 64-bit time read the
// clock under these names, with the C library's 64-bit structures (the
// nanoseconds of __timespec64 stay 32 bits wide, then padding).
namespace {

struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

using clock_gettime64_fn = int (*)(clockid_t, timespec64 *);
using clock_nanosleep64_fn = int (*)(clockid_t, int, const timespec64 *, timespec64 *);

clock_gettime64_fn real_clock_gettime64()
{
    static const auto real =
        reinterpret_cast<clock_gettime64_fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
    return real;
}

} // namespace

CLOCKSTEP_INTERPOSE int __clock_gettime64(clockid_t clock, timespec64 *now)
{
    const int result = real_clock_gettime64()(clock, now);
    if (result == 0 && is_realtime(clock))
        now->tv_sec += step_seconds();
    return result;
}

CLOCKSTEP_INTERPOSE int __gettimeofday64(timeval64 *now, void *zone)
{
    timespec64 real{};
    if (real_clock_gettime64()(CLOCK_REALTIME, &real) != 0)
        return -1;
    if (zone != nullptr)
        std::memset(zone, 0, 2 * sizeof(int));
    if (now != nullptr) {
        now->tv_sec = real.tv_sec + step_seconds();
        now->tv_usec = real.tv_nsec / 1000;
    }
    return 0;
}

CLOCKSTEP_INTERPOSE int64_t __time64(int64_t *where)
{
    timespec64 real{};
    real_clock_gettime64()(CLOCK_REALTIME, &real);
    const int64_t now = real.tv_sec + step_seconds();
    if (where != nullptr)
        *where = now;
    return now;
}

CLOCKSTEP_INTERPOSE int __clock_nanosleep_time64(clockid_t clock, int flags,
                                                 const timespec64 *moment, timespec64 *left)
{
    static const auto real =
        reinterpret_cast<clock_nanosleep64_fn>(dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
    if (is_realtime(clock) && (flags & TIMER_ABSTIME) != 0 && moment != nullptr) {
        timespec64 real_moment = *moment;
        real_moment.tv_sec -= step_seconds();
        return real(clock, flags, &real_moment, left);
    }
    return real(clock, flags, moment, left);
}
#endif
