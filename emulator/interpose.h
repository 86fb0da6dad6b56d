// What the files that stand in front of the C library's entry points share:
// the next definition of a name, the answer for a missing one, and how a
// path lookup answers for an emulated node.
#pragma once

#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "device.h"

#define VCIOEMU_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace vcioemu {

template <typename Fn> Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// A C library without the entry point (an older one, say) gives nobody a
// reason to call it; should someone all the same, fail like a missing call.
inline int missing()
{
    errno = ENOSYS;
    return -1;
}

// What a lookup of the node answers before any structure is filled: its
// fault, or EFAULT for none to fill; 0 where the answer may be given.
inline int lookup_refused(const vcioemu::NodeInfo &info, const void *st)
{
    const int err = info.lookup_errno != 0 ? info.lookup_errno : st == nullptr ? EFAULT : 0;
    if (err != 0)
        errno = err;
    return err;
}

// stat and its relatives fill the caller's structure of whichever layout
// its name stands for (stat, stat64, the old __xstat's).
template <typename Stat> int node_stat(const vcioemu::NodeInfo &info, Stat *st)
{
    if (lookup_refused(info, st) != 0)
        return -1;
    *st = Stat{};
    st->st_dev = makedev(0, 5);
    st->st_ino = info.inode;
    st->st_mode = info.mode;
    st->st_nlink = 1;
    st->st_uid = info.uid;
    st->st_gid = info.gid;
    st->st_rdev = makedev(info.major, info.minor);
    st->st_blksize = 4096;
    const time_t now = time(nullptr);
    st->st_atime = now;
    st->st_mtime = now;
    st->st_ctime = now;
    return 0;
}

} // namespace vcioemu

// Path lookups answer for the emulated nodes as their opens do. An absolute
// path names the same node whatever directory dirfd is.
#define VCIOEMU_NODE(call, fallback)                                                               \
    vcioemu::NodeInfo info;                                                                        \
    if (vcioemu::emulated_node(path, info))                                                        \
        return call;                                                                               \
    return real != nullptr ? (fallback) : vcioemu::missing()
