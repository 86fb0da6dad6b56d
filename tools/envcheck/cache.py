"""The cache of roots, kernels and compiler caches, and its rules.

Layout (kept across versions of this program, so that roots are reused):
    <cache>/<name>-<key>/          a finished root; key covers its package list
    <cache>/<name>.lock            held while a root is made or checked
    <cache>/.incomplete-<dir>/     a root being made
    <cache>/.run-<name>-XXXXXX/    a run's throw-away overlay
    <cache>/.debs/<suite>-<arch>/  the packages debootstrap downloaded
    <cache>/.ccache/<name>/        the root's compiler cache
    <cache>/.kernel/               kernels of the machines, their initramfs
"""

import errno
import fcntl
import hashlib
import os
import shutil
import time

DEFAULT = "/var/cache/pytallowick-roots"


def folder():
    return os.environ.get("TARGET_CHECK_CACHE") or DEFAULT


def root_key(entry):
    """The first ten hex digits of the SHA-256 of "suite arch pkg,pkg,..."."""
    text = "%s %s %s" % (entry.suite, entry.arch, ",".join(entry.packages))
    return hashlib.sha256(text.encode()).hexdigest()[:10]


def root_path(entry, cache=None):
    return os.path.join(cache or folder(), "%s-%s" % (entry.name, root_key(entry)))


def stale_roots(entry, cache=None):
    """Roots made for an older package list of this entry."""
    cache = cache or folder()
    keep = os.path.basename(root_path(entry, cache))
    prefix = entry.name + "-"
    found = []
    for name in sorted(os.listdir(cache)) if os.path.isdir(cache) else []:
        rest = name[len(prefix):]
        if (name.startswith(prefix) and name != keep
                and all(c in "0123456789abcdef" for c in rest)
                and os.path.isdir(os.path.join(cache, name))):
            found.append(os.path.join(cache, name))
    return found


def kernel_of(machine):
    return (machine.kernel_package, machine.kernel_suite, machine.kernel_arch, machine.modules, machine.dtb)


def kernel_folder(entry, cache=None, entries=None):
    """A kernel is fetched once for every machine that boots it, into the
    folder of the table's first such machine; gpio-sim's keeps the folder
    it always had."""
    from . import table
    same = [e for e in table.machines(entries or table.ENTRIES) if kernel_of(e.machine) == kernel_of(entry.machine)]
    first = same[0].name if same else entry.name
    return os.path.join(cache or folder(), ".kernel", "kernel" if first == "gpio-sim" else first)


def use_cached(cached_usable, refresh_asked):
    """Whether a run takes what the cache holds without fetching first."""
    return cached_usable and not refresh_asked


def after_fetch(fetched, cached_usable):
    """What a run goes on with once a fetch was tried: the fresh one, else
    the cached one (a failed refresh is no failure), else nothing."""
    if fetched:
        return "fetched"
    return "cached" if cached_usable else None


def refresh_asked():
    return os.environ.get("KERNEL_CHECK_REFRESH", "0") == "1"


class Lock(object):
    """flock(2) on <cache>/<name>.lock: the same lock as any run of this
    program or its predecessors takes, so that a run waits for a root
    another one is making."""

    def __init__(self, path):
        self.path = path
        self.fd = None

    def acquire(self, wait=True):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except OSError as error:
            os.close(fd)
            if error.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                return False
            raise
        self.fd = fd
        return True

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


def root_lock(entry, cache=None):
    return Lock(os.path.join(cache or folder(), entry.name + ".lock"))


def mounted_below(path, mounts="/proc/self/mounts"):
    path = path.rstrip("/")
    with open(mounts) as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if point == path or point.startswith(path + "/"):
                return True
    return False


def remove_tree(path):
    """Refuses a tree that still has anything mounted below it."""
    if not os.path.lexists(path):
        return
    if mounted_below(os.path.realpath(path)):
        raise RuntimeError("%s still has mounts below it; not removing" % path)
    shutil.rmtree(path)


def made_note(root):
    """The note create_root left in a root: {suite, arch, packages,
    created, seconds}; empty for a root without one."""
    note = {}
    try:
        with open(os.path.join(root, ".target-check-root")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                note[key] = value
    except OSError:
        pass
    return note


def write_note(root, entry, seconds):
    with open(os.path.join(root, ".target-check-root"), "w") as f:
        f.write("suite=%s\narch=%s\npackages=%s\ncreated=%s\nseconds=%d\n" % (
            entry.suite, entry.arch, ",".join(entry.packages),
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), seconds))
