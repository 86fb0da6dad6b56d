"""Every environment the project is checked in, one entry each.

A Debian root is made once with debootstrap from `suite`, `arch` and
`packages` (in that order they make the name of the cached root: change one
and the next run makes a fresh root). It runs under user-mode emulation
(EMULATED) when its processor is not this machine's, else natively
(NATIVE). A virtual machine (MACHINE) boots `machine.kernel_package` of
`machine.kernel_suite`/`machine.kernel_arch` in QEMU.

What runs where is the entry's `checks`:
    SUITE      configure, build and ctest in a throw-away overlay on the root
    WHEEL      keep the wheel the packaging check built there (and fail
               without one)
    DEB        build the Debian package, lintian, and install, use and purge
               it in a second overlay without build products
    BARE_PI    tools/example in a third overlay once the root has shed the
               test and packaging tools (`bare_pi_purge`)
    SCENARIOS  tools/kernel_scenarios.py inside the machine and under the
               emulator here, the answers compared
    UNITS      the Debian package's boot units under the machine's systemd
               as PID 1 (tools/envcheck/units.py), built and installed in
               the root `machine.root_from` with the entry's `packages`

Adding a Debian release, a processor or a machine is one entry below.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import FrozenSet, Optional, Tuple

EMULATED = "emulated"
NATIVE = "native"
MACHINE = "machine"

SUITE = "suite"
WHEEL = "wheel"
DEB = "deb"
BARE_PI = "bare-pi"
SCENARIOS = "scenarios"
UNITS = "units"

# Where a machine's userland comes from.
HOST_9P = "host-9p"        # this machine's root, read-only over 9p
INITRAMFS = "initramfs"    # busybox and what the guest runs, in the initramfs
ROOT_9P = "root-9p"        # a root entry's tree, writable over 9p on a throw-away layer


@dataclass(frozen=True)
class Machine:
    """A QEMU virtual machine: which QEMU, which board, which kernel."""

    qemu: str                       # e.g. "qemu-system-x86_64", "qemu-system-arm"
    board: str                      # QEMU's -M: "pc", "q35", "raspi2b"
    kernel_package: str             # the flavour's metapackage: "linux-image-amd64"
    kernel_suite: str
    kernel_arch: str
    modules: Tuple[str, ...] = ()   # loaded by the guest's init, with what they need
    dtb: str = ""                   # a device tree file of the kernel package
    append: Tuple[str, ...] = ()    # the kernel command line, before the check's words
    userland: str = HOST_9P
    # "" runs this machine's QEMU; else the name of a root entry whose QEMU
    # runs (a newer one than the host's, without adding its release here).
    qemu_from: str = ""
    # For ROOT_9P: the name of the root entry whose tree the guest boots.
    root_from: str = ""
    cpu: str = "max"
    memory_mb: int = 1024
    qemu_args: Tuple[str, ...] = ()   # what this board needs of QEMU besides
    init: str = "tools/kernel-check-init"


@dataclass(frozen=True)
class Entry:
    name: str
    suite: str
    arch: str
    runs: str
    packages: Tuple[str, ...]
    checks: FrozenSet[str]
    cmake_args: Tuple[str, ...] = ()
    bare_pi_purge: Tuple[str, ...] = ()
    machine: Optional[Machine] = None
    # Left out of a plain run (other entries use it, e.g. for its QEMU).
    helper: bool = field(default=False)


# ccache: compiles under emulation are the check's main cost; each root
# keeps a compiler cache of its own across runs.
COMMON = ("g++", "cmake", "make", "libgtest-dev", "ccache")
# What `pip install .` of the module needs under Python 3.
PIP = ("python3-pip", "python3-setuptools", "python3-wheel", "python3-venv")
# Building and checking the Debian package. debootstrap does not resolve
# virtual packages: lintian's TLS library needs perl-openssl-abi-3, which
# perl-openssl-defaults provides, named here.
DEBIAN = ("build-essential", "debhelper", "dh-python", "python3-all-dev", "python3-setuptools",
          "pybuild-plugin-pyproject", "lintian", "man-db", "fakeroot", "perl-openssl-defaults")
# Unstable: the newest CPython releases, their debug build, the gpiozero 2
# Raspberry Pi OS ships, and the stubs' mypy.
SID = ("python3-dev", "python3.14-dev", "python3.15-dev", "python3.14-dbg", "python3-gpiozero",
       "mypy", "python3-build")
# What a Pi owner has: the rest is shed before the bare-Pi run (names a
# release lacks are passed over).
BARE_PI_SHED = ("libgtest-dev", "googletest", "ccache", "python3-pip", "python3-pip-whl",
                "python3-setuptools", "python3-setuptools-whl", "python3-wheel", "python3-venv",
                "python3.11-venv", "python3.13-venv", "python3-pkg-resources", "build-essential",
                "debhelper", "dh-python", "python3-all-dev", "pybuild-plugin-pyproject", "lintian",
                "man-db", "fakeroot")

PI_RELEASE = ("python3-dev",) + PIP + COMMON + DEBIAN
ROOT_CHECKS = frozenset({SUITE, WHEEL})
PI_CHECKS = frozenset({SUITE, WHEEL, DEB})

ENTRIES = (
    Entry("sid-amd64", "sid", "amd64", NATIVE, SID + PIP + COMMON, ROOT_CHECKS),
    Entry("trixie-armhf", "trixie", "armhf", EMULATED, PI_RELEASE, PI_CHECKS | {BARE_PI},
          bare_pi_purge=BARE_PI_SHED),
    Entry("trixie-arm64", "trixie", "arm64", EMULATED, PI_RELEASE, PI_CHECKS),
    Entry("bookworm-armhf", "bookworm", "armhf", EMULATED, PI_RELEASE, PI_CHECKS | {BARE_PI},
          bare_pi_purge=BARE_PI_SHED),
    # Debian 12 no longer carries Python 2.7; bullseye is its last home (with
    # setuptools for it, but no pip), so both flavours must build there.
    Entry("bullseye-armhf", "bullseye", "armhf", EMULATED,
          ("python2.7", "python2.7-dev", "python-setuptools", "python3-dev") + PIP + COMMON,
          ROOT_CHECKS, cmake_args=("-DPYTALLOWICK_REQUIRE_BOTH=ON",)),
    # gpio-sim, the kernel's GPIO simulator, standing for each board in
    # Debian unstable's x86 kernel; the guest runs this machine's root.
    Entry("gpio-sim", "sid", "amd64", MACHINE, ("linux-image-amd64",), frozenset({SCENARIOS}),
          machine=Machine("qemu-system-x86_64", "pc", "linux-image-amd64", "sid", "amd64",
                          modules=("gpio-sim", "9p", "9pnet_virtio"),
                          append=("console=ttyS0", "quiet", "panic=-1", "panic_on_oops=1",
                                  "softlockup_panic=1"))),
    # The package's boot units under systemd as PID 1, on gpio-sim's kernel
    # (the same modules: one kernel in the cache) with the unstable root's
    # userland and systemd and udev added to it.
    Entry("units", "sid", "amd64", MACHINE, ("systemd", "udev"), frozenset({UNITS}),
          machine=Machine("qemu-system-x86_64", "pc", "linux-image-amd64", "sid", "amd64",
                          modules=("gpio-sim", "9p", "9pnet_virtio"),
                          append=("console=ttyS0", "panic=-1", "quiet", "systemd.show_status=0",
                                  "systemd.journald.forward_to_console=0"),
                          userland=ROOT_9P, root_from="sid-amd64", init="tools/envcheck/units-init")),
)


# Debian 13's QEMU (10.0) in a root of its own, run with that root's loader
# and libraries: Debian 12's 7.2 has no Raspberry Pi machine these kernels
# boot on, and this machine's apt never sees Debian 13.
QEMU_ROOT = Entry("qemu-trixie-amd64", "trixie", "amd64", NATIVE,
                  ("qemu-system-arm", "device-tree-compiler"), frozenset(), helper=True)


# The Zero W's ARMv6 runs neither armhf nor Debian 13 (which has no armel
# Raspberry Pi kernel): its product is built in, and its userland taken
# from, a small Debian 12 armel root that nothing else checks.
ARMEL_ROOT = Entry("bookworm-armel", "bookworm", "armel", EMULATED,
                   ("python3-dev", "g++", "cmake", "make", "ccache"), frozenset(), helper=True)


def _pi(board, kernel_arch, dtb, append=(), qemu="qemu-system-arm", suite="trixie", qemu_args=()):
    flavour = {"armhf": "linux-image-armmp", "arm64": "linux-image-arm64", "armel": "linux-image-rpi"}[kernel_arch]
    return Machine(qemu, board, flavour, suite, kernel_arch, dtb=dtb,
                   append=("console=ttyAMA0",) + tuple(append), userland=INITRAMFS,
                   qemu_from=QEMU_ROOT.name, qemu_args=tuple(qemu_args))


# Debian's own Raspberry Pi kernels and device trees on QEMU's Pi machines,
# with the product built in the target check's root of the same processor
# (what each board adds is pimachines.PIS's). The processors alternate, so
# that two machines run side by side prepare two kernels and products.
PI_MACHINES = (
    Entry("raspi2b", "trixie", "armhf", MACHINE, (), frozenset({SCENARIOS}),
          machine=_pi("raspi2b", "armhf", "bcm2836-rpi-2-b.dtb")),
    Entry("raspi3b", "trixie", "arm64", MACHINE, (), frozenset({SCENARIOS}),
          machine=_pi("raspi3b", "arm64", "broadcom/bcm2837-rpi-3-b.dtb", qemu="qemu-system-aarch64")),
    Entry("raspi2b-persist", "trixie", "armhf", MACHINE, (), frozenset({SCENARIOS}),
          machine=_pi("raspi2b", "armhf", "bcm2836-rpi-2-b.dtb",
                      ("pinctrl_bcm2835.persist_gpio_outputs=1",))),
    # Debian 12's 6.1 faults probing the power domains QEMU's raspi0 lacks.
    # The ARMv6 has no timer of its own: its only tick is the SoC's 32-bit
    # 1 MHz system timer, whose next compare the kernel sets a few
    # microseconds ahead. Twice under a loaded host a row hung with QEMU
    # idle and the guest's own 240 s watchdog silent: its time had stopped,
    # as when the counter, running on the host's clock, passes the compare
    # before the write lands and the next tick waits for the wrap (71
    # minutes). Counted instructions keep the guest's time from running
    # ahead of its processor.
    Entry("raspi0", "bookworm", "armel", MACHINE, (), frozenset({SCENARIOS}),
          machine=_pi("raspi0", "armel", "bcm2835-rpi-zero-w.dtb",
                      ("initcall_blacklist=bcm2835_power_driver_init",), suite="bookworm",
                      qemu_args=("-icount", "shift=auto,sleep=on"))),
)

ENTRIES = ENTRIES + (QEMU_ROOT, ARMEL_ROOT) + PI_MACHINES


def by_name(name: str) -> Entry:
    for entry in ENTRIES:
        if entry.name == name:
            return entry
    raise KeyError(name)


def roots(entries=ENTRIES):
    """The entries that are Debian roots of their own."""
    return [e for e in entries if e.runs in (EMULATED, NATIVE)]


def machines(entries=ENTRIES):
    return [e for e in entries if e.runs == MACHINE]


def problems(entries=ENTRIES, native="amd64"):
    """What makes the table unusable, one sentence each."""
    found = []
    names = [e.name for e in entries]
    for entry in entries:
        if names.count(entry.name) > 1:
            found.append("%s: named twice" % entry.name)
        if entry.runs not in (EMULATED, NATIVE, MACHINE):
            found.append("%s: runs %r" % (entry.name, entry.runs))
        if entry.runs in (EMULATED, NATIVE) and (entry.runs == NATIVE) != (entry.arch == native):
            found.append("%s: a %s root %s" % (entry.name, entry.arch, entry.runs))
        if (entry.runs == MACHINE) != (entry.machine is not None):
            found.append("%s: a machine needs its Machine, and only a machine" % entry.name)
        if entry.runs == MACHINE and entry.checks not in ({SCENARIOS}, {UNITS}):
            found.append("%s: a machine runs the scenarios or the units" % entry.name)
        if entry.runs != MACHINE and entry.checks & {SCENARIOS, UNITS}:
            found.append("%s: the scenarios and the units need a machine" % entry.name)
        if entry.machine:
            booting_root = entry.machine.userland == ROOT_9P
            if entry.machine.root_from and not booting_root:
                found.append("%s: names a root it does not boot" % entry.name)
            elif booting_root and entry.machine.root_from not in [e.name for e in roots(entries)]:
                found.append("%s: boots the root %r, which is no root entry" % (entry.name, entry.machine.root_from))
            elif (UNITS in entry.checks) != booting_root:
                found.append("%s: the units run on a machine booting a root, and only there" % entry.name)
        if (BARE_PI in entry.checks) != bool(entry.bare_pi_purge):
            found.append("%s: the bare-Pi run and its purge list go together" % entry.name)
        if entry.checks & {WHEEL, DEB, BARE_PI} and SUITE not in entry.checks:
            found.append("%s: the wheel, the package and the bare Pi follow the suite" % entry.name)
        if DEB in entry.checks and not set(DEBIAN) <= set(entry.packages):
            found.append("%s: the Debian package needs its tools in the root" % entry.name)
        if entry.machine and entry.machine.qemu_from and entry.machine.qemu_from not in names:
            found.append("%s: its QEMU comes from %s, which is no entry"
                         % (entry.name, entry.machine.qemu_from))
        if any("," in p or " " in p for p in entry.packages):
            found.append("%s: a package name with a comma or blank" % entry.name)
    return found
