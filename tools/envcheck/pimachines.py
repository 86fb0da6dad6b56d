"""Debian's own Raspberry Pi kernels and device trees on QEMU's Raspberry Pi
machines, with the product built for the machine's processor inside: the
real pinctrl-bcm2835 and gpio-raspberrypi-exp, a third side beside gpio-sim
and the emulator.

    python3 tools/envcheck --env raspi2b [--env raspi3b] ...

Debian 12's QEMU is too old for these machines: Debian 13's
QEMU runs from a root of its own made with debootstrap (QEMU_ROOT), with
its own loader and libraries, so that this machine's apt never sees Debian
13. Each machine's kernel package is fetched once through a private apt
state, its device tree patched with that root's fdtput (the revision the
firmware would add; the Bluetooth child of the UART removed where Debian's
tree has one, or the console stays silent) and kept in the cache. The
guest's userland (busybox, Debian's python3 and its libraries) comes from
the target check's root of the same release and processor, the product is
built in a throw-away overlay on it, and both go to the initramfs: the
machines have no virtio. These kernels cannot power the machine off, so the
guest prints its answers between markers and QEMU is stopped on the last.

Each machine runs the rows of kernel_scenarios.py that apply to its board
and its kernel, compared with the answers of the emulator and of gpio-sim
(tools/kernel-check's), and the checks only these drivers can answer
(pi_guest.py). Where QEMU, a kernel or a root cannot be had, one SKIPPED
line, and the other machines go on. Needs root (debootstrap, chroot,
mount). Python 3 only.
"""

import glob
import base64
import hashlib
import json
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from . import apt, cache, report, roots, table
from .initramfs import Tree

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import kernel_check  # noqa: E402
import kernel_scenarios as scenarios  # noqa: E402

BEGIN = "=====PI-CHECK-ANSWERS-BEGIN====="
END = "=====PI-CHECK-ANSWERS-END====="
DONE = "=====PI-CHECK-DONE"
UNREADABLE = "unreadable here"
BOOT_TIMEOUT = int(os.environ.get("PI_CHECK_TIMEOUT", "900"))


class Pi(object):
    """What a Raspberry Pi machine adds to its entry: the revision the
    firmware would put in the device tree, the device tree nodes QEMU
    cannot serve, the target check's root whose userland the guest runs,
    the scenarios' board, the SoC line of the camera's regulator where the
    Pi's own device tree has one and Debian's lacks it, whether the kernel
    has the regulator framework at all, what pinctrl-bcm2835's persist_gpio_outputs is
    on this boot ("Y", or None where it is off or absent: the product takes
    both alike), the LED's SoC line, whether the expander's lines can be
    driven, and the machine's own checks."""

    def __init__(self, revision, userland_root, board, persist=None, drop_nodes=(), led_line=-1,
                 regulator_line=None, regulators=True, expander_answers=True, checks=()):
        self.revision = revision
        self.userland_root = userland_root
        self.board = board
        self.persist = persist
        self.drop_nodes = tuple(drop_nodes)
        self.led_line = led_line
        self.regulator_line = regulator_line
        self.regulators = regulators
        self.expander_answers = expander_answers
        self.checks = tuple(checks)


REVISION = "revision from the device tree"
RELEASE_ONE_SHOT = "released line, one-shot on"
RELEASE_HOLD = "released line, on --hold stopped"
PERMISSION = "permission message, chip root:root 0600"
EXPANDER = "expander found"
REFUSAL = "refusal on the expander QEMU cannot drive"
BENCH = "bench"
SOC_CHECKS = (REVISION, RELEASE_ONE_SHOT, RELEASE_HOLD, PERMISSION)

BLUETOOTH = "/soc/serial@7e201000/bluetooth"

PIS = {
    "raspi2b": Pi(0xA01041, "trixie-armhf", "2b", persist=None, led_line=32, regulator_line=41, checks=SOC_CHECKS),
    "raspi2b-persist": Pi(0xA01041, "trixie-armhf", "2b", persist="Y", led_line=32, regulator_line=41,
                          checks=(REVISION, RELEASE_ONE_SHOT, RELEASE_HOLD, BENCH)),
    # QEMU's firmware model does not answer the GPIO property tags: every
    # request of an expander line fails, so only what leaves the lines
    # alone is compared, and the refusal is checked.
    "raspi3b": Pi(0xA02082, "trixie-arm64", "3b-dt", drop_nodes=(BLUETOOTH,), expander_answers=False,
                  checks=(REVISION, EXPANDER, REFUSAL)),
    # Debian 12's kernel has no persist_gpio_outputs: every release returns
    # the line to input, and the product must warn of it. Nor has it the
    # regulator framework (CONFIG_REGULATOR is not set): no camera
    # regulator can hold line 44 or be switched.
    "raspi0": Pi(0x9000C1, "bookworm-armel", "zero-w", persist=None, drop_nodes=(BLUETOOTH,), led_line=40,
                 regulators=False, checks=SOC_CHECKS),
}


def log(text):
    sys.stderr.write("[pi-check] %s\n" % text)
    sys.stderr.flush()


class Skipped(Exception):
    """This machine cannot run here; the rest goes on."""


# ---------------------------------------------------------------------------
# Choices that need no machine


GPIO_NODE = "/soc/gpio@7e200000"
REGULATOR_NODE = "/cam1_regulator"


def dtb_edits(pi, gpio_phandle):
    """fdtput's arguments that make Debian's device tree what the Pi's
    firmware hands its kernel: the revision, which Debian's kernels read
    only there (their /proc/cpuinfo shows none); the camera's regulator of
    Raspberry Pi's own tree, which holds its enable line as on a Pi; and
    without the nodes QEMU cannot serve."""
    edits = [["-c", "/system"], ["-t", "x", "/system", "linux,revision", "%x" % pi.revision]]
    if pi.regulator_line is not None:
        node = REGULATOR_NODE
        edits += [["-c", node], ["-t", "s", node, "compatible", "regulator-fixed"],
                  ["-t", "s", node, "regulator-name", "cam1-reg"],
                  ["-t", "i", node, "regulator-min-microvolt", "2500000"],
                  ["-t", "i", node, "regulator-max-microvolt", "2500000"],
                  [node, "enable-active-high"],
                  ["-t", "x", node, "gpio", "%x" % gpio_phandle, "%x" % pi.regulator_line, "0"]]
    edits += [["-r", node] for node in pi.drop_nodes]
    return edits


def rows_for(pi, rows=None):
    """The shared rows that apply to a machine: its board's, of its kernel's
    persist_gpio_outputs, without a pull (no program sets a pull on
    pinctrl-bcm2835's lines from user space), without a camera's power
    where the kernel has no regulators, and where the expander cannot be
    driven only the rows that ask where the LED is."""
    chosen = []
    for row in scenarios.SCENARIOS if rows is None else rows:
        if row.board_name != pi.board or row.persist != pi.persist or row.pulls:
            continue
        if row.regulators and not pi.regulators:
            continue
        if not pi.expander_answers and row.command != ["where"]:
            continue
        chosen.append(row)
    return chosen


def stand_ins(pi):
    """The board's lines held by a kernel consumer this kernel cannot have:
    without the regulator framework, the camera regulator's. The guest
    holds them in the consumer's name, so that the product meets them held
    as on the other sides. [chip, offset, direction, consumer] each."""
    if pi.regulators:
        return []
    board = scenarios.BOARDS[pi.board]
    return [[chip, offset, direction, consumer] for (chip, offset), (direction, consumer)
            in sorted(board.holds.items()) if consumer == scenarios.CAMERA_REGULATOR]


# Where the board's revision was read: the device tree here, /proc/cpuinfo
# on the other sides (x86 has no device tree, so gpio-sim's machine and the
# emulator beside it are given the revision there). The one difference the
# comparison settles by design; the machine's own REVISION check holds the
# product to the device tree.
FROM_DEVICE_TREE = "(from /proc/device-tree/system/linux,revision)"
FROM_CPUINFO = "(from /proc/cpuinfo)"


def as_compared(value):
    if isinstance(value, str):
        return value.replace(FROM_DEVICE_TREE, FROM_CPUINFO)
    return value


def differences(pi_answers, other, side, rows=None):
    """(row, what, the other side's answer, the machine's) for each
    difference, and for each answer of the machine's that is not what its
    row expects; a level the machine cannot read is no difference but is
    listed as not compared. The row's own rules hold as between gpio-sim
    and the emulator: what differs from run to run is not compared, what
    is the emulator's alone is not compared with gpio-sim's, and a burst
    here is of PI_BURST runs, its counts compared as shares."""
    found, unread = [], []
    by_name = {row.name: row for row in (scenarios.SCENARIOS if rows is None else rows)}
    for name, mine in sorted(pi_answers.items()):
        theirs = other.get(name)
        if theirs is None:
            found.append((name, "run", "missing on %s" % side, "ran"))
            continue
        row = by_name.get(name)
        mine = {key: as_compared(value) for key, value in kernel_check.flatten(mine).items()}
        theirs = kernel_check.flatten(theirs)
        runs = min(row.burst[0], scenarios.PI_BURST) if row is not None and row.burst is not None else None
        if runs is not None and mine.get("answer runs") != runs:
            found.append((name, "answer runs, expected %d" % runs, theirs.get("answer runs", "(none)"),
                          mine.get("answer runs", "(none)")))
        expect = row.expect if row is not None else {}
        for what, value in sorted(expect.items()):
            key = what if what in ("exit status", "standard output", "standard error") else "answer %s" % what
            if mine.get(key, "(none)") != value:
                found.append((name, "%s, expected %s" % (key, json.dumps(value)), theirs.get(key, "(none)"),
                              mine.get(key, "(none)")))
        skipped = () if row is None else row.uncompared + (row.emulator_only if side != "emulator" else ())
        for key in sorted(set(mine) | set(theirs)):
            if key == "answer runs" or (skipped and key.startswith(skipped)):
                continue
            if mine.get(key) == UNREADABLE:
                unread.append((name, key))
                continue
            if mine.get(key, "(none)") != theirs.get(key, "(none)"):
                found.append((name, key, theirs.get(key, "(none)"), mine.get(key, "(none)")))
    return found, unread


def inside(root, path):
    """A path of the root resolved as the root's own programs see it:
    absolute links point into the root, not this machine."""
    parts = [p for p in path.split("/") if p]
    resolved = ""
    hops = 0
    while parts:
        part = parts.pop(0)
        candidate = posixpath.join(resolved, part) if resolved else "/" + part
        host = root + candidate
        if os.path.islink(host):
            hops += 1
            if hops > 40:
                raise OSError("too many links at %s" % host)
            target = os.readlink(host)
            parts = [p for p in target.split("/") if p] + parts
            resolved = "" if target.startswith("/") else resolved
            continue
        resolved = candidate
    return resolved or "/"


def elf_needs(path):
    text = subprocess.run(["readelf", "-d", "-l", "-W", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    interp = re.findall(r"Requesting program interpreter: ([^\]]+)\]", text)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", text), interp


# The standard library's parts a check never imports.
STDLIB_LEFT_OUT = {"test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3", "pydoc_data",
                   "venv", "__phello__", "site-packages", "dist-packages"}


def userland(root, triplet, busybox, extras=None):
    """busybox, the root's python3 with its standard library, the files of
    extras (a folder laid out as the guest's), and every library they and
    the product load, in a Tree."""
    tree = Tree()
    for d in ("/proc", "/sys", "/dev", "/tmp", "/run", "/etc", "/usr/bin", "/usr/sbin", "/usr/local/bin"):
        tree.dir(d)
    for name in ("bin", "sbin", "lib"):
        tree.link("/" + name, "usr/" + name)
    tree.node("/dev/console", 5, 1)
    tree.copy(busybox, "/usr/bin/busybox", 0o755)
    tree.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n")
    tree.file("/etc/group", "root:x:0:\nnogroup:x:65534:\n")
    python = inside(root, "/usr/bin/python3")
    version = posixpath.basename(python)
    tree.copy(root + python, python, 0o755)
    tree.link("/usr/bin/python3", version)
    stdlib = "/usr/lib/" + version
    elves = [root + python]
    for folder, dirs, files in os.walk(root + stdlib):
        relative = folder[len(root):]
        if relative == stdlib:
            dirs[:] = [d for d in dirs if d not in STDLIB_LEFT_OUT and not d.startswith("config-")]
        for name in files:
            host = os.path.join(folder, name)
            if os.path.islink(host):
                continue
            tree.copy(host, posixpath.join(relative, name))
            if name.endswith(".so"):
                elves.append(host)
    for folder, _, files in os.walk(extras) if extras else ():
        for name in files:
            host = os.path.join(folder, name)
            guest = "/" + os.path.relpath(host, extras)
            if os.path.islink(host):
                tree.link(guest, os.readlink(host))
            else:
                tree.copy(host, guest)
                if name.endswith(".so") or ".so." in name or guest.startswith("/usr/bin/"):
                    elves.append(host)
    # The product is C++: its libraries whatever Python itself needs.
    wanted = ["libstdc++.so.6", "libgcc_s.so.1"]
    seen = set()
    libdirs = ["/usr/lib/" + triplet, "/lib/" + triplet, "/usr/lib"]
    missing = []
    while elves or wanted:
        if elves:
            needs, interp = elf_needs(elves.pop())
            for path in interp:
                if path not in seen:
                    seen.add(path)
                    tree.copy(root + inside(root, path), inside(root, path), 0o755)
                    if inside(root, path) != path:
                        tree.link(path if not path.startswith("/lib/") else "/usr" + path,
                                  inside(root, path))
            wanted += needs
            continue
        soname = wanted.pop()
        if soname in seen or "/usr/lib/%s/%s" % (triplet, soname) in tree.entries:
            continue
        seen.add(soname)
        for libdir in libdirs:
            if os.path.lexists(root + libdir + "/" + soname):
                real = root + inside(root, libdir + "/" + soname)
                tree.copy(real, "/usr/lib/%s/%s" % (triplet, soname), 0o755)
                elves.append(real)
                break
        else:
            missing.append(soname)
    return tree, missing


# ---------------------------------------------------------------------------
# What the cache keeps


def qemu_root(out):
    """Debian 13's QEMU root, made once (table.QEMU_ROOT)."""
    lock = roots.ensure_root(table.QEMU_ROOT, out)
    if lock is None:
        raise Skipped("Debian 13's QEMU root could not be made (see %s/debootstrap.log)" % out)
    lock.release()
    return cache.root_path(table.QEMU_ROOT)


def in_root(root, program):
    """A program of the root run here with the root's own loader and
    libraries: no chroot, no mounts, and paths are this machine's."""
    loader = root + inside(root, "/lib64/ld-linux-x86-64.so.2")
    return [loader, "--library-path", "%s/usr/lib/x86_64-linux-gnu" % root, root + "/usr/bin/" + program]


def kernel_folder(cache_dir, machine):
    return os.path.join(cache_dir, ".kernel", "pi-%s-%s-%s" % (
        machine.kernel_suite, machine.kernel_arch, machine.kernel_package))


# For tools/bench's figures in the guest: libgpiod's C tool and its own
# Python binding, of the same release. Debian 12's are libgpiod 1, whose
# tool and binding the bench does not speak, and no Debian 12 machine
# runs it.
LIBGPIOD = {"trixie": ("gpiod", "libgpiod3", "python3-libgpiod")}


def fetch_kernel(cache_dir, machine):
    """The newest kernel of the machine's flavour, its device trees, a
    static busybox and libgpiod of the same processor (in extras/), kept
    until KERNEL_CHECK_REFRESH=1."""
    folder = kernel_folder(cache_dir, machine)
    usable = all(os.path.exists(os.path.join(folder, name)) for name in ("vmlinuz", "busybox", "extras"))
    if cache.use_cached(usable, cache.refresh_asked()):
        return folder
    os.makedirs(os.path.join(cache_dir, ".kernel"), exist_ok=True)
    state = tempfile.mkdtemp(prefix=".fetch-", dir=os.path.join(cache_dir, ".kernel"))
    try:
        private = apt.PrivateApt(state, machine.kernel_suite, machine.kernel_arch)
        private.update()
        packages = apt.kernel_packages(private, machine.kernel_package)
        if not packages:
            raise Skipped("no %s in Debian %s %s" % (machine.kernel_package, machine.kernel_suite, machine.kernel_arch))
        libgpiod = LIBGPIOD.get(machine.kernel_suite, ())
        debs = private.download(packages + ["busybox-static"] + list(libgpiod), os.path.join(state, "debs"))
        tree = os.path.join(state, "tree")
        new = os.path.join(state, "kernel")
        os.makedirs(os.path.join(new, "extras"))
        for deb in debs:
            extras = any(os.path.basename(deb).startswith(p + "_") for p in libgpiod)
            subprocess.run(["dpkg-deb", "-x", deb, os.path.join(new, "extras") if extras else tree], check=True)
        shutil.rmtree(os.path.join(new, "extras", "usr", "share"), ignore_errors=True)
        vmlinuz = glob.glob(tree + "/boot/vmlinuz-*")
        dtbs = glob.glob(tree + "/usr/lib/linux-image-*/")
        if not vmlinuz or not dtbs:
            raise Skipped("%s holds no kernel or no device trees" % packages[0])
        shutil.copy(vmlinuz[0], os.path.join(new, "vmlinuz"))
        shutil.copytree(dtbs[0], os.path.join(new, "dtbs"))
        # Debian 12's package puts it in /bin, 13's in /usr/bin.
        busybox = [p for p in (tree + "/usr/bin/busybox", tree + "/bin/busybox") if os.path.isfile(p)]
        if not busybox:
            raise Skipped("busybox-static of Debian %s holds no busybox" % machine.kernel_suite)
        shutil.copy(busybox[0], os.path.join(new, "busybox"))
        with open(os.path.join(new, "packages"), "w") as f:
            f.write("\n".join(packages + [os.path.basename(d) for d in debs]) + "\n")
        cache.remove_tree(folder)
        os.rename(new, folder)
    except (subprocess.CalledProcessError, OSError) as error:
        if usable:
            log("no newer kernel could be fetched (%s): the cached one runs" % error)
            return folder
        raise Skipped("the kernel %s could not be fetched: %s" % (machine.kernel_package, error))
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return folder


def patched_dtb(qemu, kernel, machine, pi, out):
    path = os.path.join(out, "board.dtb")
    shutil.copy(os.path.join(kernel, "dtbs", machine.dtb), path)
    phandle = subprocess.run(in_root(qemu, "fdtget") + ["-t", "x", path, GPIO_NODE, "phandle"],
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    for edit in dtb_edits(pi, int(phandle, 16)):
        subprocess.run(in_root(qemu, "fdtput") + [path] + edit, check=True)
    return path


TRIPLETS = {"armhf": "arm-linux-gnueabihf", "arm64": "aarch64-linux-gnu", "armel": "arm-linux-gnueabi"}


def target_root(cache_dir, name, out):
    """The target check's cached root: waited for while another run makes
    it, never written. A helper root no other check makes is made here."""
    entry = table.by_name(name)
    path = cache.root_path(entry, cache_dir)
    if entry.helper:
        can, why = roots.prepare_host([entry])
        if not can:
            raise Skipped("the root %s cannot be made here: %s" % (name, why))
        started = time.time()
        lock = roots.ensure_root(entry, out)
        if lock is None:
            raise Skipped("the root %s could not be made (see %s/debootstrap.log)" % (name, out))
        lock.release()
        log("%s: root ready (%ds)" % (name, time.time() - started))
        return path
    if not os.path.isdir(path):
        log("waiting for the target check's root %s" % name)
        with cache.root_lock(entry, cache_dir):
            pass
    if not os.path.isdir(path):
        raise Skipped("the target check's root %s is not made (tools/target-check --root %s --prepare)"
                      % (name, name))
    return path


def userland_archive(cache_dir, root, arch, kernel):
    """The userland's initramfs, made once per root and busybox."""
    busybox = os.path.join(kernel, "busybox")
    with open(__file__, "rb") as f:
        mine = f.read()
    with open(os.path.join(kernel, "packages"), "rb") as f:
        packages = f.read()
    key = hashlib.sha256(root.encode() + packages + mine).hexdigest()[:16]
    path = os.path.join(cache_dir, ".kernel", "pi-userland-%s-%s.cpio.gz" % (arch, key))
    if not os.path.exists(path):
        tree, missing = userland(root, TRIPLETS[arch], busybox, os.path.join(kernel, "extras"))
        if missing:
            log("%s userland: not in its root, so the modules that load them are left out: %s"
                % (arch, ", ".join(sorted(missing))))
        with open(path + ".tmp", "wb") as f:
            f.write(tree.archive())
        for old in glob.glob(os.path.join(cache_dir, ".kernel", "pi-userland-%s-*.cpio.gz" % arch)):
            os.remove(old)
        os.rename(path + ".tmp", path)
    return path


# ---------------------------------------------------------------------------
# The product, built for the machine's processor

# ccache as CMake's launcher, not through PATH: CMake picks c++, which
# /usr/lib/ccache lacks, so a change of one source compiled every file again
# under emulation.
BUILD_SCRIPT = r"""
set -e
work=$1 root=$2 ccache=$3 cpu=$4 jobs=$5
mkdir -p "$work/upper" "$work/ovl" "$work/merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/ovl" "$work/merged"
mount -t proc proc "$work/merged/proc"
mkdir -p "$work/merged/srv/tc/src" "$work/merged/srv/ccache" "$ccache"
mount --bind "$ccache" "$work/merged/srv/ccache"
tar -x -C "$work/merged/srv/tc/src" -f "$work/source.tar"
QEMU_CPU=$cpu chroot "$work/merged" /usr/bin/env -i PATH=/usr/lib/ccache:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 CCACHE_DIR=/srv/ccache CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=1G JOBS="$jobs" /bin/sh -c '
    set -e
    cmake -S /srv/tc/src -B /srv/tc/build -DPYTALLOWICK_TESTS=OFF -DPYTALLOWICK_EMULATOR=OFF \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DPYTALLOWICK_PYTHONS=/usr/bin/python3 -DPython2_EXECUTABLE= >/srv/tc/configure.log 2>&1 ||
        { cat /srv/tc/configure.log; exit 1; }
    cmake --build /srv/tc/build -j"$JOBS" >/srv/tc/build.log 2>&1 || { tail -n 40 /srv/tc/build.log; exit 1; }'
cp -r "$work/merged/srv/tc/build/python" "$work/product"
"""

CPUS = roots.QEMU_CPU


# What a build without tests, emulator and benchmarks never reads: left out
# of the copy and of the key, so that a change to the checks alone does not
# build the product again under emulation.
NOT_BUILT_FROM = ("tools/", "tests/", "docs/", ".ci/", "bench/", "debian/", "man/")


def source_files():
    """The tree a developer works on, as far as the product is built from
    it: tracked files as they are on disk and new ones git does not
    ignore."""
    files = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           stdout=subprocess.PIPE, check=True).stdout.split(b"\0")
    names = [f.decode() for f in files if f]
    return sorted(n for n in names if os.path.isfile(os.path.join(TOP, n)) and not n.startswith(NOT_BUILT_FROM)
                  and not (n.endswith(".md") and "/" not in n))


def source_key(names, root):
    """What the product is built from: each file's name and content (not
    its time: a fresh clone of the same commit builds nothing again), and
    the root."""
    digest = hashlib.sha256(root.encode() + b"\0")
    for name in names:
        digest.update(name.encode() + b"\0")
        with open(os.path.join(TOP, name), "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()[:16]


def build_product(cache_dir, root_name, root, arch):
    """The module and the tallowick package built in an overlay of the
    target check's root, kept in the cache for this source; their folder."""
    names = source_files()
    dest = os.path.join(cache_dir, ".kernel", "pi-product-%s-%s" % (arch, source_key(names, root)))
    if os.path.isdir(dest):
        log("%s: the product of this source is cached (%s)" % (arch, dest))
        return dest
    # Not .run-<root>-*: the target check removes those of its root as stale.
    work = tempfile.mkdtemp(prefix=".pi-build-%s-" % root_name, dir=cache_dir)
    try:
        subprocess.run(["tar", "-C", TOP, "--null", "-T", "-", "-cf", os.path.join(work, "source.tar")],
                       input="\0".join(names).encode(), check=True)
        built = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", BUILD_SCRIPT, "build", work, root,
             os.path.join(cache_dir, ".ccache", root_name), CPUS[arch],
             os.environ.get("TARGET_CHECK_JOBS", "2")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        if built.returncode != 0:
            raise RuntimeError("the product did not build in %s:\n%s" % (root_name, built.stdout))
        found = glob.glob(os.path.join(work, "product", "cpython-*"))
        if len(found) != 1:
            raise RuntimeError("no single cpython-* folder built in %s" % root_name)
        # Only the last source's product is kept.
        for old in glob.glob(os.path.join(cache_dir, ".kernel", "pi-product-%s-*" % arch)):
            shutil.rmtree(old, ignore_errors=True)
        shutil.copytree(found[0], dest + ".tmp", symlinks=True)
        os.rename(dest + ".tmp", dest)
        return dest
    finally:
        for sub in ("upper", "ovl", "merged", "product"):
            cache.remove_tree(os.path.join(work, sub))
        shutil.rmtree(work, ignore_errors=True)


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# The indicator's regulators are the scenario's, as on gpio-sim's side
# (where the kernel has any).
if [ -d /sys/class/regulator ]; then
    mount -t tmpfs -o mode=0755 regulators /sys/class/regulator
fi
machine=
for word in $(cat /proc/cmdline); do
    case $word in pi_check.machine=*) machine=${word#*=} ;; esac
done
python3 -u /pi/tools/pi_guest.py /pi/machines.json "$machine"
echo "=====PI-CHECK-DONE $?====="
while :; do sleep 60; done
"""

# busybox's setpriv has no --reuid: the kernel side's runner calls setpriv
# --reuid=N --regid=N --clear-groups -- ARGV, and this does just that.
SETPRIV = r"""#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
uid = gid = None
clear = False
while args and args[0] != "--":
    word = args.pop(0)
    if word.startswith("--reuid="):
        uid = int(word.split("=", 1)[1])
    elif word.startswith("--regid="):
        gid = int(word.split("=", 1)[1])
    elif word == "--clear-groups":
        clear = True
    else:
        sys.exit("setpriv: unknown option %s" % word)
args = args[1:]
if clear:
    os.setgroups([])
if gid is not None:
    os.setresgid(gid, gid, gid)
if uid is not None:
    os.setresuid(uid, uid, uid)
os.execvp(args[0], args)
"""


def product_files(product):
    """The built product as the guest finds it, read once."""
    tree = Tree()
    for base, _, files in os.walk(product):
        for name in files:
            host = os.path.join(base, name)
            tree.copy(host, "/pi/product/" + os.path.relpath(host, product))
    return tree


def product_archive(product, config):
    """product: product_files()'s Tree."""
    tree = Tree()
    tree.entries.update(product.entries)
    tree.file("/init", INIT, 0o755)
    tree.file("/usr/local/bin/setpriv", SETPRIV, 0o755)
    tree.file("/pi/machines.json", json.dumps(config, indent=1))
    for name in ("kernel_check.py", "kernel_scenarios.py"):
        tree.copy(os.path.join(TOOLS, name), "/pi/tools/" + name)
    tree.copy(os.path.join(TOOLS, "envcheck", "pi_guest.py"), "/pi/tools/pi_guest.py")
    # The command as the package installs it, for the bench's timing.
    tree.copy(os.path.join(TOP, "scripts", "tallowick"), "/pi/bin/tallowick", 0o755)
    return tree.archive()


# ---------------------------------------------------------------------------
# A boot


def boot(qemu, entry, kernel, dtb, initrd, out):
    """Runs the machine until its guest prints that it is done (or the
    timeout); returns the console's text."""
    machine = entry.machine
    append = list(machine.append) + ["rdinit=/init", "pi_check.machine=%s" % entry.name]
    argv = in_root(qemu, machine.qemu) + [
        "-L", qemu + "/usr/share/qemu", "-M", machine.board, "-kernel", os.path.join(kernel, "vmlinuz"),
        "-dtb", dtb, "-initrd", initrd, "-append", " ".join(append), "-display", "none", "-monitor", "none",
        "-serial", "stdio", "-no-reboot"] + list(machine.qemu_args)
    console = os.path.join(out, "console.log")
    env = dict(os.environ, QEMU_MODULE_DIR=qemu + "/usr/lib/x86_64-linux-gnu/qemu")
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env)
    done = threading.Event()
    text = []

    def read():
        with open(console, "w") as f:
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace").replace("\r", "")
                f.write(line)
                f.flush()
                text.append(line)
                if line.startswith(DONE):
                    done.set()
                    return
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    finished = done.wait(BOOT_TIMEOUT)
    process.kill()
    process.wait()
    reader.join(10)
    if not finished:
        text.append("\n[pi-check] stopped after %ds without the guest's end marker\n" % BOOT_TIMEOUT)
    return "".join(text)


def answers_of(console_text):
    found = re.search(re.escape(BEGIN) + r"\n(.*?)\n" + re.escape(END), console_text, re.S)
    if not found:
        return None
    return json.loads(base64.b64decode("".join(found.group(1).split())).decode())


# ---------------------------------------------------------------------------


def wait_for_sides(answers_dir, since, timeout):
    """The emulator's and gpio-sim's answers for the same rows: those of
    the gpio-sim machine's check when it runs in this run (waited for, at
    most timeout seconds), else of its last run. {side: answers}, and a
    note for each side there is none of."""
    from . import schedule
    files = {"emulator": os.path.join(answers_dir, "emulator.json"),
             "gpio-sim": os.path.join(answers_dir, "kernel.json")}
    deadline = time.time() + timeout
    if "gpio-sim" in schedule.RUNNING:
        while "gpio-sim" not in schedule.FINISHED and time.time() < deadline:
            time.sleep(5)
    sides, notes = {}, []
    for side, path in sorted(files.items()):
        if not os.path.exists(path):
            notes.append("no %s answers (%s): tools/kernel-check has not run here" % (side, path))
            continue
        if os.path.getmtime(path) < since:
            notes.append("the %s answers are from an earlier run (%s)" % (side, time.ctime(os.path.getmtime(path))))
        with open(path) as f:
            sides[side] = json.load(f)
    return sides, notes


# Each processor's kernel, userland and product once per run, whichever of
# its machines comes first; the machines run in threads of one process.
_PREPARED = {}
_PREPARING = threading.Lock()


def prepared(entry, pi, out):
    machine = entry.machine
    key = (machine.kernel_suite, machine.kernel_arch, machine.kernel_package)
    with _PREPARING:
        if key not in _PREPARED:
            _PREPARED[key] = {"lock": threading.Lock()}
        slot = _PREPARED[key]
    with slot["lock"]:
        if "done" not in slot:
            cache_dir = cache.folder()
            step = time.time()
            with cache.Lock(os.path.join(cache_dir, "pi-%s.lock" % machine.kernel_arch)):
                for stale in glob.glob(os.path.join(cache_dir, ".pi-build-%s-*" % pi.userland_root)):
                    cache.remove_tree(stale)
                # What a cold run costs, part by part.
                spent = []

                def timed(what, function, *args):
                    begun = time.time()
                    result = function(*args)
                    spent.append("%s %ds" % (what, time.time() - begun))
                    return result

                kernel = timed("kernel", fetch_kernel, cache_dir, machine)
                root = timed("root", target_root, cache_dir, pi.userland_root, out)
                # Read while the lock is held: a run from another checkout
                # (another userland or source) replaces both in the cache,
                # and a second machine of this run boots minutes later.
                with open(timed("userland", userland_archive, cache_dir, root, machine.kernel_arch, kernel), "rb") as f:
                    base = f.read()
                product = product_files(timed("product", build_product, cache_dir, pi.userland_root, root,
                                              machine.kernel_arch))
            with open(os.path.join(kernel, "packages")) as f:
                slot["done"] = (kernel, base, product, f.readline().strip())
            log("%s: kernel, userland and product ready (%ds: %s)" % (
                machine.kernel_arch, time.time() - step, ", ".join(spent)))
        return slot["done"]


def guest_config(entry, pi):
    settings = {name: os.environ.get(name, "") for name in kernel_check.TABLE_SETTINGS}
    return {entry.name: {"product": "/pi/product", "rows": [r.name for r in rows_for(pi)],
                         "checks": list(pi.checks), "revision": "%x" % pi.revision, "led_line": pi.led_line,
                         "settings": settings, "stand_ins": stand_ins(pi)}}


def check(entry, top):
    """The machine's whole check, as a report.Result."""
    pi = PIS[entry.name]
    started = time.time()
    from . import schedule
    since = float(os.environ.get("TARGET_CHECK_SINCE") or schedule.RUN_STARTED or started)
    out = os.path.join(os.environ.get("PI_CHECK_OUT") or os.path.join(top, "build", "pi-check"), entry.name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if os.geteuid() != 0:
        return report.Result(entry.name, "SKIPPED (needs root)")
    try:
        qemu = qemu_root(out)
        kernel, base, product, package = prepared(entry, pi, out)
    except Skipped as why:
        return report.Result(entry.name, "SKIPPED (%s)" % why)
    dtb = patched_dtb(qemu, kernel, entry.machine, pi, out)
    initrd = os.path.join(out, "initrd.cpio.gz")
    with open(initrd, "wb") as f:
        f.write(base)
        f.write(product_archive(product, guest_config(entry, pi)))
    prepared_in = time.time() - started
    step = time.time()
    console = boot(qemu, entry, kernel, dtb, initrd, out)
    booted_in = time.time() - step
    answers = answers_of(console)
    if answers is None:
        sys.stderr.write("".join(console.splitlines(True)[-40:]))
        return report.Result(entry.name, "FAILED (no answers from the guest; console: %s)"
                             % os.path.join(out, "console.log"), failed=1, seconds=time.time() - started)
    with open(os.path.join(out, "answers.json"), "w") as f:
        json.dump(answers, f, indent=1, sort_keys=True)
    answers_dir = os.path.join(os.environ.get("KERNEL_CHECK_BUILD") or os.path.join(top, "build-kernel-check"),
                               "kernel-check")
    sides, notes = wait_for_sides(answers_dir, since, BOOT_TIMEOUT)
    text, passed, failed = verdict(entry, pi, answers, sides)
    text = "".join("note: %s\n" % n for n in notes) + text
    with open(os.path.join(out, "compare.log"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    timing = "prepared in %ds, booted and ran in %ds" % (prepared_in, booted_in)
    status = "PASSED" if not failed else "FAILED (%s)" % os.path.join(out, "compare.log")
    if not sides:
        status = "FAILED (no other side to compare with: %s)" % "; ".join(notes)
        failed += 1
    return report.Result(entry.name, status, passed, failed, notes=[package, timing] + notes,
                         seconds=time.time() - started)


def verdict(entry, pi, answers, sides):
    """One line per check and per row and side; a difference names both
    answers. (text, passed, failed)."""
    lines = []
    passed = failed = 0
    for name in pi.checks:
        ok, seen = answers["checks"].get(name, [False, "did not run"])
        lines.append("%-4s %s: %s\n" % ("ok" if ok else "FAIL", name, seen))
        passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
    wanted = [r.name for r in rows_for(pi)]
    missing = [n for n in wanted if n not in answers["rows"]]
    for name in missing:
        lines.append("FAIL %s: did not run in the guest\n" % name)
        failed += 1
    for side, other in sorted(sides.items()):
        found, unread = differences(answers["rows"], other, side)
        differing = set(name for name, _, _, _ in found)
        for name in wanted:
            if name in answers["rows"]:
                ok = name not in differing
                lines.append("%-4s %s (against %s)\n" % ("ok" if ok else "DIFF", name, side))
                passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
        for name, what, theirs, mine in found:
            lines.append("difference in %r, %s:\n    %s: %s\n    %s: %s\n" % (
                name, what, side, json.dumps(theirs), entry.name, json.dumps(mine)))
        for name, what in unread:
            lines.append("not compared in %r against %s: %s (QEMU's firmware model gives no level)\n"
                         % (name, side, what))
    lines.append("%s: %d passed, %d failed\n" % (entry.name, passed, failed))
    return "".join(lines), passed, failed
