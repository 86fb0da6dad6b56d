// Where time_t was 32 bits wide (Debian 13's armhf), programs built with
// 64-bit time look a path up under the C library's *_time64 names, with a
// struct stat whose times are 64 bits wide: Python among them, so without
// these its os.stat and os.path.exists never see an emulated node. This file
// is built with the headers' layout of that struct; the rest of the emulator
// with the plain one (interpose.cpp).
#undef _FORTIFY_SOURCE
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include <sys/stat.h>

#include "interpose.h"

#if defined(__TIMESIZE) && __TIMESIZE == 32

namespace {

using stat_time64_fn = int (*)(const char *, struct stat *);
using fstatat_time64_fn = int (*)(int, const char *, struct stat *, int);

} // namespace

VCIOEMU_INTERPOSE int __stat64_time64(const char *path, struct stat *st) __THROW
{
    static const auto real = vcioemu::next_definition<stat_time64_fn>("__stat64_time64");
    VCIOEMU_NODE(vcioemu::node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int __lstat64_time64(const char *path, struct stat *st) __THROW
{
    static const auto real = vcioemu::next_definition<stat_time64_fn>("__lstat64_time64");
    VCIOEMU_NODE(vcioemu::node_stat(info, st), real(path, st));
}

VCIOEMU_INTERPOSE int __fstatat64_time64(int dirfd, const char *path, struct stat *st,
                                         int flags) __THROW
{
    static const auto real = vcioemu::next_definition<fstatat_time64_fn>("__fstatat64_time64");
    VCIOEMU_NODE(vcioemu::node_stat(info, st), real(dirfd, path, st, flags));
}

#endif
