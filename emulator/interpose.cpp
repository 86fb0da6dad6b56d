// The C library entry points the emulator stands in front of. Preloaded, these
// definitions come first in the process's symbol lookup: they take the calls
// that concern "/dev/vcio", the GPIO chips and the board files, and hand every
// other call to the next definition, the C library's own.
//
// Each of these files defines the C library's own symbol names. The headers'
// large-file, 64-bit time and fortify options would rename or wrap the
// declarations and so define other symbols than intended: switch them off.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "device.h"
#include "interpose.h"
#include "regulators.h"
#include "stall.h"

namespace {

using vcioemu::missing;
using vcioemu::next_definition;
using vcioemu::node_stat;

using open_fn = int (*)(const char *, int, ...);
using open_2_fn = int (*)(const char *, int);
using openat_fn = int (*)(int, const char *, int, ...);
using openat_2_fn = int (*)(int, const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);
using opendir_fn = DIR *(*)(const char *);

// close_range's flag that marks the descriptors close-on-exec instead of
// closing them (linux/close_range.h).
constexpr int close_range_cloexec = 1 << 2;

// Turns the emulator's convention of a descriptor or a negated errno into the C library's. For
// example, -2 (-ENOENT) sets errno to ENOENT and returns -1, while 5 is returned as 5.
int opened(int fd_or_error)
{
    if (fd_or_error < 0) {
        errno = -fd_or_error;
        return -1;
    }
    return fd_or_error;
}

// The mode argument is there only with O_CREAT or O_TMPFILE: read it only then.
bool needs_mode(int flags)
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all of its bits are compared. Otherwise a plain
    // O_DIRECTORY open would make va_arg read a mode argument the caller never passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A path of the regulator class, with the test's folder standing for it:
// the same path under that folder, in the caller's buffer. Otherwise the
// path as given; nullptr, with errno set, for one too long to redirect.
struct RegulatorPath {
    // PATH_MAX bytes on the calling function's stack, so a redirected path lasts as long as the
    // open that uses it.
    char buffer[PATH_MAX];
};

// redirect_regulator_path answers with a negative errno on failure, 0 for a path left as it is,
// and any other value when it wrote the new path into storage.
const char *regulator_redirected(const char *path, RegulatorPath &storage)
{
    const int redirected =
        vcioemu::redirect_regulator_path(path, storage.buffer, sizeof(storage.buffer));
    if (redirected < 0) {
        errno = -redirected;
        return nullptr;
    }
    return redirected != 0 ? storage.buffer : path;
}

// Every open follows the same order. The regulator redirection comes first, so the emulated check
// and the real call both see the rewritten path. Emulated nodes come next, with descriptors from
// open_emulated. Only then is the C library's own call made, and a missing one answers ENOSYS.
int open_path(open_fn real, const char *path, int flags, mode_t mode)
{
    RegulatorPath storage;
    path = regulator_redirected(path, storage);
    if (path == nullptr)
        return -1;
    // open_emulated takes only the flags, so the mode reaches the real call alone.
    if (vcioemu::is_emulated_path(path))
        return opened(vcioemu::open_emulated(path, flags));
    return real != nullptr ? real(path, flags, mode) : missing();
}

// The same steps as open_path, for the fortified entry points that carry no mode.
int open_path_2(open_2_fn real, const char *path, int flags)
{
    RegulatorPath storage;
    path = regulator_redirected(path, storage);
    if (path == nullptr)
        return -1;
    if (vcioemu::is_emulated_path(path))
        return opened(vcioemu::open_emulated(path, flags));
    return real != nullptr ? real(path, flags) : missing();
}

// An absolute path names the same file whatever directory dirfd is.
int openat_path(openat_fn real, int dirfd, const char *path, int flags, mode_t mode)
{
    RegulatorPath storage;
    path = regulator_redirected(path, storage);
    if (path == nullptr)
        return -1;
    // is_emulated_path sees only the text of path and never dirfd.
    if (vcioemu::is_emulated_path(path))
        return opened(vcioemu::open_emulated(path, flags));
    return real != nullptr ? real(dirfd, path, flags, mode) : missing();
}

int openat_path_2(openat_2_fn real, int dirfd, const char *path, int flags)
{
    RegulatorPath storage;
    path = regulator_redirected(path, storage);
    if (path == nullptr)
        return -1;
    if (vcioemu::is_emulated_path(path))
        return opened(vcioemu::open_emulated(path, flags));
    return real != nullptr ? real(dirfd, path, flags) : missing();
}

// stall_at receives every request first, whether or not the descriptor is emulated. device_ioctl
// returns true for a descriptor of the emulator's and sets err to 0 or an errno. An emulated ioctl
// therefore returns only 0 or -1.
int ioctl_call(ioctl_fn real, int fd, unsigned long request, void *arg)
{
    vcioemu::stall_at(request);
    int err = 0;
    if (vcioemu::device_ioctl(fd, request, arg, err)) {
        if (err == 0)
            return 0;
        errno = err;
        return -1;
    }
    return real != nullptr ? real(fd, request, arg) : missing();
}

// Fills a statx for an emulated node the way node_stat fills a struct stat: lookup faults first,
// then a zeroed structure with the basic fields. The requested mask is ignored and stx_mask always
// reads STATX_BASIC_STATS. The device numbers go into separate major and minor fields.
int node_statx(const vcioemu::NodeInfo &info, unsigned mask, struct statx *st)
{
    if (vcioemu::lookup_refused(info, st) != 0)
        return -1;
    (void)mask;
    // Zeroing first leaves every field not set below, such as the nanoseconds and the birth time,
    // at zero.
    const struct statx blank {
    };
    *st = blank;
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_blksize = 4096;
    st->stx_nlink = 1;
    st->stx_uid = info.uid;
    st->stx_gid = info.gid;
    // stx_mode is 16 bits wide, which holds the file type and permission bits.
    st->stx_mode = static_cast<__u16>(info.mode);
    st->stx_ino = info.inode;
    st->stx_rdev_major = info.major;
    st->stx_rdev_minor = info.minor;
    st->stx_dev_major = 0;
    // The node appears to sit on device 0:5, the same device node_stat gives.
    st->stx_dev_minor = 5;
    const auto now = static_cast<int64_t>(time(nullptr));
    st->stx_atime.tv_sec = now;
    st->stx_mtime.tv_sec = now;
    st->stx_ctime.tv_sec = now;
    return 0;
}

// access and faccessat: existence alone passes unless the lookup fails; a
// refused node fails any other check; a device node has no execute bit.
int node_access(const vcioemu::NodeInfo &info, int mode)
{
    int err = info.lookup_errno;
    // Worked cases for a node with no faults: R_OK|W_OK gives 0, and any mode with X_OK gives
    // EACCES. F_OK never consults access_errno.
    if (err == 0 && mode != F_OK)
        err = info.access_errno != 0 ? info.access_errno : (mode & X_OK) != 0 ? EACCES : 0;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using fstatat64_fn = int (*)(int, const char *, struct stat64 *, int);
using xstat_fn = int (*)(int, const char *, struct stat *);
using xstat64_fn = int (*)(int, const char *, struct stat64 *);
using fxstatat_fn = int (*)(int, int, const char *, struct stat *, int);
using fxstatat64_fn = int (*)(int, int, const char *, struct stat64 *, int);
using statx_fn = int (*)(int, const char *, int, unsigned, struct statx *);
using access_fn = int (*)(const char *, int);
using faccessat_fn = int (*)(int, const char *, int, int);

// Looked up once into a function-local static. real_close reaches the C library's close through it
// and never the interposed close below.
close_fn next_close()
{
    static const auto real = next_definition<close_fn>("close");
    return real;
}

} // namespace

// Reads the mode from the variable arguments only when the flags require one, then hands
// everything to open_path. The next definition is looked up on the first call only.
VCIOEMU_INTERPOSE int open(const char *path, int flags, ...)
{
    static const auto real = next_definition<open_fn>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_path(real, path, flags, mode);
}

VCIOEMU_INTERPOSE int open64(const char *path, int flags, ...)
{
    // Looked up under its own name, so a caller of open64 reaches the C library's open64.
    static const auto real = next_definition<open_fn>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_path(real, path, flags, mode);
}

VCIOEMU_INTERPOSE int openat(int dirfd, const char *path, int flags, ...)
{
    static const auto real = next_definition<openat_fn>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openat_path(real, dirfd, path, flags, mode);
}

VCIOEMU_INTERPOSE int openat64(int dirfd, const char *path, int flags, ...)
{
    static const auto real = next_definition<openat_fn>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openat_path(real, dirfd, path, flags, mode);
}

// The checked entry points that fortified builds route open and openat to.
VCIOEMU_INTERPOSE int __open_2(const char *path, int flags)
{
    static const auto real = next_definition<open_2_fn>("__open_2");
    return open_path_2(real, path, flags);
}

VCIOEMU_INTERPOSE int __open64_2(const char *path, int flags)
{
    static const auto real = next_definition<open_2_fn>("__open64_2");
    return open_path_2(real, path, flags);
}

VCIOEMU_INTERPOSE int __openat_2(int dirfd, const char *path, int flags)
{
    static const auto real = next_definition<openat_2_fn>("__openat_2");
    return openat_path_2(real, dirfd, path, flags);
}

VCIOEMU_INTERPOSE int __openat64_2(int dirfd, const char *path, int flags)
{
    static const auto real = next_definition<openat_2_fn>("__openat64_2");
    return openat_path_2(real, dirfd, path, flags);
}

// The C library opens a folder for listing by a call of its own, which no
// interposer sees: the regulator class is redirected here.
VCIOEMU_INTERPOSE DIR *opendir(const char *path)
{
    static const auto real = next_definition<opendir_fn>("opendir");
    RegulatorPath storage;
    // Only the redirection applies here, with no emulated-node check. A failed redirection returns
    // nullptr with the errno it set.
    path = regulator_redirected(path, storage);
    if (path == nullptr)
        return nullptr;
    if (real == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return real(path);
}

VCIOEMU_INTERPOSE int ioctl(int fd, unsigned long request, ...) __THROW
{
    static const auto real = next_definition<ioctl_fn>("ioctl");
    va_list args;
    va_start(args, request);
    // The third argument is read as a single pointer whatever the request, and passed on as that
    // pointer to the emulator and to the C library's ioctl.
    void *arg = va_arg(args, void *);
    va_end(args);
    return ioctl_call(real, fd, request, arg);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
// Where time_t was 32 bits wide, programs built with 64-bit time call ioctl
// under this name.
VCIOEMU_INTERPOSE int __ioctl_time64(int fd, unsigned long request, ...) __THROW
{
    static const auto real = next_definition<ioctl_fn>("__ioctl_time64");
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    return ioctl_call(real, fd, request, arg);
}
#endif

VCIOEMU_INTERPOSE int close(int fd)
{
    int err = 0;
    // The emulator forgets the descriptor before the real close, while the number still refers to
    // this file. The descriptor is closed in every case, and an error from the emulator replaces
    // the real close's result.
    const bool device = vcioemu::release_device(fd, err);
    const int result = vcioemu::real_close(fd);
    if (device && err != 0) {
        errno = err;
        return -1;
    }
    return result;
}

// A descriptor number made to refer to another file is no longer the device.
VCIOEMU_INTERPOSE int dup2(int oldfd, int newfd) __THROW
{
    static const auto real = next_definition<dup2_fn>("dup2");
    const int result = real != nullptr ? real(oldfd, newfd) : missing();
    // Reported only on success and only when oldfd differs, because dup2 of a descriptor onto
    // itself replaces nothing.
    if (result != -1 && oldfd != newfd)
        vcioemu::descriptors_replaced(static_cast<unsigned>(newfd), static_cast<unsigned>(newfd));
    return result;
}

VCIOEMU_INTERPOSE int dup3(int oldfd, int newfd, int flags) __THROW
{
    static const auto real = next_definition<dup3_fn>("dup3");
    const int result = real != nullptr ? real(oldfd, newfd, flags) : missing();
    // dup3 fails with EINVAL when oldfd equals newfd, so any success means newfd was replaced.
    if (result != -1)
        vcioemu::descriptors_replaced(static_cast<unsigned>(newfd), static_cast<unsigned>(newfd));
    return result;
}

VCIOEMU_INTERPOSE int close_range(unsigned int first, unsigned int last, int flags) __THROW
{
    static const auto real = next_definition<close_range_fn>("close_range");
    const int result = real != nullptr ? real(first, last, flags) : missing();
    // With the close-on-exec flag nothing is closed yet and the emulator keeps the descriptors.
    // Any other success means first through last are gone.
    if (result == 0 && (flags & close_range_cloexec) == 0)
        vcioemu::descriptors_replaced(first, last);
    return result;
}

VCIOEMU_INTERPOSE void closefrom(int lowfd) __THROW
{
    static const auto real = next_definition<closefrom_fn>("closefrom");
    if (real != nullptr)
        real(lowfd);
    // A negative lowfd is clamped to 0 for the unsigned range. The range runs to UINT_MAX, because
    // closefrom has no upper bound and returns nothing to check.
    vcioemu::descriptors_replaced(static_cast<unsigned>(lowfd < 0 ? 0 : lowfd), UINT_MAX);
}

VCIOEMU_INTERPOSE int stat(const char *path, struct stat *st) __THROW
{
    static const auto real = next_definition<stat_fn>("stat");
    // VCIOEMU_NODE declares info and answers from it when the path is an emulated node. Otherwise
    // it makes the real call, or returns ENOSYS when there is none.
    VCIOEMU_NODE(node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int stat64(const char *path, struct stat64 *st) __THROW
{
    static const auto real = next_definition<stat64_fn>("stat64");
    VCIOEMU_NODE(node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int lstat(const char *path, struct stat *st) __THROW
{
    static const auto real = next_definition<stat_fn>("lstat");
    VCIOEMU_NODE(node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int lstat64(const char *path, struct stat64 *st) __THROW
{
    static const auto real = next_definition<stat64_fn>("lstat64");
    VCIOEMU_NODE(node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int fstatat(int dirfd, const char *path, struct stat *st, int flags) __THROW
{
    static const auto real = next_definition<fstatat_fn>("fstatat");
    VCIOEMU_NODE(node_stat(info, st), real(dirfd, path, st, flags));
}

VCIOEMU_INTERPOSE int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) __THROW
{
    static const auto real = next_definition<fstatat64_fn>("fstatat64");
    VCIOEMU_NODE(node_stat(info, st), real(dirfd, path, st, flags));
}

// The names programs built against a C library before 2.33 call.
VCIOEMU_INTERPOSE int __xstat(int version, const char *path, struct stat *st) __THROW
{
    static const auto real = next_definition<xstat_fn>("__xstat");
    // version reaches only the C library's call; an emulated answer fills struct stat the same way
    // whatever its value.
    VCIOEMU_NODE(node_stat(info, st), real(version, path, st));
}

VCIOEMU_INTERPOSE int __xstat64(int version, const char *path, struct stat64 *st) __THROW
{
    static const auto real = next_definition<xstat64_fn>("__xstat64");
    VCIOEMU_NODE(node_stat(info, st), real(version, path, st));
}

VCIOEMU_INTERPOSE int __lxstat(int version, const char *path, struct stat *st) __THROW
{
    static const auto real = next_definition<xstat_fn>("__lxstat");
    VCIOEMU_NODE(node_stat(info, st), real(version, path, st));
}

VCIOEMU_INTERPOSE int __lxstat64(int version, const char *path, struct stat64 *st) __THROW
{
    static const auto real = next_definition<xstat64_fn>("__lxstat64");
    VCIOEMU_NODE(node_stat(info, st), real(version, path, st));
}

VCIOEMU_INTERPOSE int __fxstatat(int version, int dirfd, const char *path, struct stat *st,
                                 int flags) __THROW
{
    static const auto real = next_definition<fxstatat_fn>("__fxstatat");
    VCIOEMU_NODE(node_stat(info, st), real(version, dirfd, path, st, flags));
}

VCIOEMU_INTERPOSE int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *st,
                                   int flags) __THROW
{
    static const auto real = next_definition<fxstatat64_fn>("__fxstatat64");
    VCIOEMU_NODE(node_stat(info, st), real(version, dirfd, path, st, flags));
}

VCIOEMU_INTERPOSE int statx(int dirfd, const char *path, int flags, unsigned mask,
                            struct statx *st) __THROW
{
    static const auto real = next_definition<statx_fn>("statx");
    // flags such as AT_SYMLINK_NOFOLLOW, and the requested mask, do not change the answer for an
    // emulated node.
    VCIOEMU_NODE(node_statx(info, mask, st), real(dirfd, path, flags, mask, st));
}

VCIOEMU_INTERPOSE int access(const char *path, int mode) __THROW
{
    static const auto real = next_definition<access_fn>("access");
    VCIOEMU_NODE(node_access(info, mode), real(path, mode));
}

VCIOEMU_INTERPOSE int faccessat(int dirfd, const char *path, int mode, int flags) __THROW
{
    static const auto real = next_definition<faccessat_fn>("faccessat");
    VCIOEMU_NODE(node_access(info, mode), real(dirfd, path, mode, flags));
}

VCIOEMU_INTERPOSE int eaccess(const char *path, int mode) __THROW
{
    static const auto real = next_definition<access_fn>("eaccess");
    // For an emulated node, the effective-id checks of eaccess and euidaccess give the same answer
    // as access.
    VCIOEMU_NODE(node_access(info, mode), real(path, mode));
}

VCIOEMU_INTERPOSE int euidaccess(const char *path, int mode) __THROW
{
    static const auto real = next_definition<access_fn>("euidaccess");
    VCIOEMU_NODE(node_access(info, mode), real(path, mode));
}

// The emulator's own files and the interposed close both close through here. That way a close
// never re-enters the interposed close and its device bookkeeping.
int vcioemu::real_close(int fd)
{
    const close_fn real = next_close();
    return real != nullptr ? real(fd) : missing();
}
