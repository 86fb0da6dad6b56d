"""The virtual machines' initramfs archives, written here: device nodes need
no root, and the archive is the same for the same files, so that its
digest names it in the cache."""

import gzip
import io
import os
import posixpath
import stat


def cpio_entry(name, mode, data=b"", rdev=(0, 0), mtime=0):
    name = name.lstrip("/").encode() + b"\0"
    fields = (0, mode, 0, 0, 1, int(mtime), len(data), 0, 0, rdev[0], rdev[1], len(name), 0)
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    pad = lambda n: b"\0" * (-n % 4)  # noqa: E731
    return header + name + pad(len(header) + len(name)) + data + pad(len(data))


def cpio(entries):
    """A gzip'd newc archive of (path, mode, data-or-link, rdev, mtime)
    entries, parents before children."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=6, mtime=0) as z:
        for path, mode, data, rdev, mtime in entries:
            if isinstance(data, str):
                data = data.encode()
            z.write(cpio_entry(path, mode, data, rdev, mtime))
        z.write(cpio_entry("TRAILER!!!", 0))
    return out.getvalue()


class Tree(object):
    """The files of an initramfs by their path in the guest."""

    def __init__(self):
        self.entries = {}

    def dir(self, path):
        # The archive's root is the kernel's: no entry of its own, whose
        # empty name would stand first in the archive.
        parts = [p for p in path.strip("/").split("/") if p]
        for n in range(1, len(parts) + 1):
            self.entries.setdefault("/" + "/".join(parts[:n]), (stat.S_IFDIR | 0o755, b"", (0, 0), 0))

    def file(self, path, data, mode=0o644, mtime=0):
        self.dir(posixpath.dirname(path))
        self.entries[path] = (stat.S_IFREG | mode, data, (0, 0), mtime)

    def link(self, path, target):
        self.dir(posixpath.dirname(path))
        self.entries[path] = (stat.S_IFLNK | 0o777, target, (0, 0), 0)

    def node(self, path, major, minor):
        self.dir(posixpath.dirname(path))
        self.entries[path] = (stat.S_IFCHR | 0o600, b"", (major, minor), 0)

    def copy(self, host_path, path, mode=None):
        """With the file's time: Python's cached bytecode is valid only
        for a source of the time it was compiled from."""
        st = os.stat(host_path)
        with open(host_path, "rb") as f:
            self.file(path, f.read(), mode if mode is not None else st.st_mode & 0o777, st.st_mtime)

    def archive(self):
        return cpio([(p,) + self.entries[p] for p in sorted(self.entries)])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def with_modules(busybox, init, kernel):
    """What an x86 machine boots first: a static busybox, the guest's init,
    and the kernel's modules (kernel/modules/NAME.ko) that kernel/
    modules.order names, with that file for the init to load them by.
    Times left out: the same files make the same archive."""
    tree = Tree()
    for folder in ("/proc", "/sys", "/dev"):
        tree.dir(folder)
    tree.file("/bin/busybox", read(busybox), 0o755)
    tree.file("/init", read(init), 0o755)
    order = read(os.path.join(kernel, "modules.order"))
    tree.file("/modules.order", order)
    for name in order.decode().split():
        tree.file("/modules/%s.ko" % name, read(os.path.join(kernel, "modules", name + ".ko")))
    return tree
