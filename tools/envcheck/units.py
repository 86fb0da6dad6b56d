#!/usr/bin/env python3
"""The boot units under a real systemd, in a virtual machine.

    tools/envcheck/units.py            build, boot, check (one line per check)
    tools/envcheck/units.py --probe    whether this machine can run it

Builds the Debian package python3-tallowick for amd64 with tools/deb-check in
an overlay on tools/target-check's Debian unstable (or 13) amd64 root, installs
it in a second root made from the same one with systemd, and boots that root
with systemd as PID 1 on tools/kernel-check's Debian unstable kernel, in QEMU
without KVM. gpio-sim stands for a Raspberry Pi Zero W's SoC chip
(pinctrl-bcm2835, line 40 CAM_GPIO1) and a tmpfs for the device tree's
revision; the camera's power regulator is a tmpfs over the regulator class
too, which the check switches (an x86 kernel offers no regulator a program
could switch). tools/envcheck/units_guest.py drives and watches the units
inside; this side prints its findings and fails on any difference.

The build root, the package (by the tree's content) and the machine's root
are cached in $TARGET_CHECK_CACHE/.units (default
/var/cache/pytallowick-roots/.units). Where QEMU, the kernel or a root cannot
be had it prints one SKIPPED line and exits 0. Needs root. Never boots systemd
on this machine: only the virtual machine's PID 1 is systemd.
"""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CACHE = os.environ.get("TARGET_CHECK_CACHE", "/var/cache/pytallowick-roots")
UNITS = os.path.join(CACHE, ".units")
KERNEL = os.path.join(CACHE, ".kernel", "kernel")
# The modules the machine needs, as tools/kernel-check gathers them.
MODULES = ("9p", "9pnet_virtio", "gpio-sim", "configfs")
# tools/target-check's roots, preferred first.
ROOTS = ("sid-amd64", "trixie-amd64")
# What tools/deb-check's build needs beyond the root (tools/target-check's
# list for the roots that build the package).
BUILD_PACKAGES = ("build-essential", "debhelper", "dh-python", "python3-all-dev", "python3-setuptools",
                  "pybuild-plugin-pyproject", "lintian", "man-db", "fakeroot", "perl-openssl-defaults")
# The machine's init and what the README's udev rule is checked with.
MACHINE_PACKAGES = ("systemd", "udev")
# Bumped when the machine's root is prepared differently.
MACHINE_RECIPE = "2"
BOOT_TIMEOUT = int(os.environ.get("UNITS_CHECK_TIMEOUT", "600"))
RESULT = "var/lib/units-check/result.json"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LC_ALL": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}


def log(text):
    sys.stderr.write("[units-check] %s\n" % text)
    sys.stderr.flush()


def skip(reason):
    print("UNITS CHECK SKIPPED: %s" % reason)
    sys.exit(0)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


# ---------------------------------------------------------------------------
# What this machine needs


def static_busybox():
    path = shutil.which("busybox")
    if path is None:
        return None
    linked = subprocess.run(["ldd", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if linked.returncode != 0 else None


def cached_root():
    """tools/target-check's newest finished root of the first release found."""
    for name in ROOTS:
        found = sorted(glob.glob(os.path.join(CACHE, name + "-*", ".target-check-root")), key=os.path.getmtime)
        if found:
            return os.path.dirname(found[-1])
    return None


def missing():
    if os.geteuid() != 0:
        return "needs root"
    if shutil.which("qemu-system-x86_64") is None:
        return "no qemu-system-x86_64 (Debian: qemu-system-x86)"
    if static_busybox() is None:
        return "no static busybox (Debian: busybox-static)"
    for tool in ("unshare", "chroot", "mount", "gzip"):
        if shutil.which(tool) is None:
            return "no %s" % tool
    if not os.path.exists(os.path.join(KERNEL, "vmlinuz")):
        return "no kernel in %s (tools/kernel-check fetches it)" % KERNEL
    for module in MODULES:
        if not os.path.exists(os.path.join(KERNEL, "modules", module + ".ko")):
            return "the cached kernel has no %s module" % module
    if cached_root() is None:
        return "no %s root in %s (tools/target-check makes it)" % (" or ".join(ROOTS), CACHE)
    return None


# ---------------------------------------------------------------------------
# Overlays on the cached root


class Overlay(object):
    """A writable tree over read-only layers (the first on top), with /proc
    mounted for a chroot; unmounted by close()."""

    def __init__(self, layers, upper):
        self.upper = upper
        self.base = tempfile.mkdtemp(prefix=".overlay-", dir=UNITS)
        self.merged = os.path.join(self.base, "merged")
        work = os.path.join(self.base, "work")
        os.makedirs(self.merged)
        os.makedirs(work)
        os.makedirs(upper, exist_ok=True)
        run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=%s,upperdir=%s,workdir=%s" % (":".join(layers), upper, work), self.merged])
        self.proc = False

    def chroot(self, *argv, **kwargs):
        if not self.proc:
            run(["mount", "-t", "proc", "proc", os.path.join(self.merged, "proc")])
            self.proc = True
        return run(["chroot", self.merged] + list(argv), env=ENV, **kwargs)

    def path(self, inside):
        return os.path.join(self.merged, inside.lstrip("/"))

    def close(self):
        if self.proc:
            subprocess.run(["umount", os.path.join(self.merged, "proc")])
        subprocess.run(["umount", self.merged])
        shutil.rmtree(self.base, ignore_errors=True)


def apt_install(overlay, packages, logfile):
    """Installs from the root's own sources, starting no service."""
    shutil.copy("/etc/resolv.conf", overlay.path("/etc/resolv.conf"))
    with open(overlay.path("/usr/sbin/policy-rc.d"), "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(overlay.path("/usr/sbin/policy-rc.d"), 0o755)
    # The mirror may be a snapshot older than its Release files' validity.
    apt = ("apt-get", "-q", "-o", "Acquire::Check-Valid-Until=false", "-o", "Dpkg::Use-Pty=0")
    with open(logfile, "w") as out:
        overlay.chroot(*apt, "update", stdout=out, stderr=subprocess.STDOUT)
        overlay.chroot(*apt, "-y", "install", "--no-install-recommends", *packages, stdout=out,
                       stderr=subprocess.STDOUT)
        overlay.chroot("apt-get", "clean", stdout=out, stderr=subprocess.STDOUT)
    os.remove(overlay.path("/usr/sbin/policy-rc.d"))


def cached_layer(name, key, layers, make):
    """UNITS/name-key/upper, made by make(overlay) once; the layers below it
    as given."""
    folder = os.path.join(UNITS, "%s-%s" % (name, key))
    if os.path.isdir(os.path.join(folder, "upper")):
        return os.path.join(folder, "upper")
    for old in glob.glob(os.path.join(UNITS, name + "-*")):
        shutil.rmtree(old, ignore_errors=True)
    started = time.monotonic()
    making = tempfile.mkdtemp(prefix=".making-%s-" % name, dir=UNITS)
    overlay = Overlay(layers, os.path.join(making, "upper"))
    try:
        make(overlay, making)
    except BaseException:
        overlay.close()
        log("making the %s layer failed; its log stays in %s" % (name, making))
        raise
    overlay.close()
    os.rename(making, folder)
    log("%s layer made (%ds)" % (name, time.monotonic() - started))
    return os.path.join(folder, "upper")


# ---------------------------------------------------------------------------
# The package


def tree_files():
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            stdout=subprocess.PIPE, check=True).stdout.split(b"\0")
    return sorted(name.decode() for name in listed if name and os.path.isfile(os.path.join(TOP, name.decode())))


# What cannot change the package: the tests, the tools but the one that
# builds it, and CI.
NOT_PACKAGED = ("tests/", "tools/", "bench/", ".ci/", "docs/")
BUILDER = "tools/deb-check"


def tree_key(files):
    h = hashlib.sha256()
    for name in files:
        if name.startswith(NOT_PACKAGED) and name != BUILDER:
            continue
        h.update(name.encode() + b"\0")
        with open(os.path.join(TOP, name), "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()[:16]


def build_package(root):
    """The .deb tools/deb-check builds from this tree, cached by its content."""
    layer = cached_layer("build", digest(root, BUILD_PACKAGES), [root],
                         lambda overlay, folder: apt_install(overlay, BUILD_PACKAGES,
                                                             os.path.join(folder, "apt.log")))
    files = tree_files()
    folder = os.path.join(UNITS, "deb-%s" % digest(layer, tree_key(files)))
    found = glob.glob(os.path.join(folder, "python3-tallowick_*_amd64.deb"))
    if found:
        return found[0], True
    for old in glob.glob(os.path.join(UNITS, "deb-*")):
        shutil.rmtree(old, ignore_errors=True)
    making = tempfile.mkdtemp(prefix=".making-deb-", dir=UNITS)
    overlay = Overlay([layer, root], os.path.join(making, "upper"))
    try:
        source = overlay.path("/srv/units/src")
        os.makedirs(source)
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy2(os.path.join(TOP, name), os.path.join(source, name))
        try:
            overlay.chroot("/srv/units/src/tools/deb-check", "build", "/srv/units/debs",
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except subprocess.CalledProcessError as failed:
            sys.stderr.write(failed.stdout.decode("utf-8", "replace"))
            raise SystemExit("[units-check] error: tools/deb-check build failed in %s" % os.path.basename(root))
        debs = glob.glob(overlay.path("/srv/units/debs/python3-tallowick_*_amd64.deb"))
        os.makedirs(folder)
        shutil.copy2(debs[0], folder)
    finally:
        overlay.close()
        shutil.rmtree(making, ignore_errors=True)
    return os.path.join(folder, os.path.basename(debs[0])), False


# ---------------------------------------------------------------------------
# The machine


def prepare_machine(overlay, folder):
    apt_install(overlay, MACHINE_PACKAGES, os.path.join(folder, "apt.log"))
    overlay.chroot("systemd-machine-id-setup", stdout=subprocess.DEVNULL)
    os.makedirs(overlay.path("/etc/systemd/journald.conf.d"), exist_ok=True)
    with open(overlay.path("/etc/systemd/journald.conf.d/units-check.conf"), "w") as f:
        # Nothing kept across boots; the host reads the check's own answer.
        f.write("[Journal]\nStorage=volatile\n")
    # No logins on a machine nobody logs in to, and none of the first boot's
    # or the timers' work, which takes minutes without KVM.
    overlay.chroot("systemctl", "mask", *SPARED, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    overlay.chroot("systemctl", "set-default", "multi-user.target", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


SPARED = ("getty@tty1.service", "serial-getty@ttyS0.service", "getty.target", "systemd-hwdb-update.service",
          "ldconfig.service", "systemd-journal-catalog-update.service", "systemd-update-done.service",
          "man-db.timer", "e2scrub_all.timer", "fstrim.timer", "apt-daily.timer", "apt-daily-upgrade.timer",
          "dpkg-db-backup.timer", "systemd-tmpfiles-clean.timer", "systemd-firstboot.service",
          "systemd-random-seed.service", "systemd-update-utmp.service", "systemd-journal-flush.service")

CHECK_UNIT = """[Unit]
Description=The boot units' check
After=camera-led-off.service

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 -u /usr/local/lib/units-check/units_guest.py
StandardOutput=journal+console
TimeoutStartSec=300

[Install]
WantedBy=multi-user.target
"""


# What a Zero W's kernel prints (Raspberry Pi's own; Debian's prints 0000).
CPUINFO = """processor\t: 0
model name\t: ARMv6-compatible processor rev 7 (v6l)
BogoMIPS\t: 697.95
Features\t: half thumb fastmult vfp edsp java tls
CPU implementer\t: 0x41
CPU architecture: 7
CPU variant\t: 0x0
CPU part\t: 0xb76
CPU revision\t: 7

Hardware\t: BCM2835
Revision\t: 9000c1
Serial\t\t: 00000000c0ffee01
"""
# The units mount a /proc of their own (ProtectProc=): the board's file is
# bound over it there too, and nothing else of the package's units changes.
BOARD_DROP_IN = """[Service]
BindReadOnlyPaths=/usr/local/lib/units-check/cpuinfo:/proc/cpuinfo
"""


def install_run(overlay, deb):
    """The package, the boot unit enabled, and the check."""
    shutil.copy(deb, overlay.path("/tmp/"))
    overlay.chroot("dpkg", "-i", "/tmp/" + os.path.basename(deb), stdout=subprocess.DEVNULL)
    os.remove(overlay.path("/tmp/" + os.path.basename(deb)))
    overlay.chroot("systemctl", "enable", "camera-led-off.service", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    os.makedirs(overlay.path("/usr/local/lib/units-check"), exist_ok=True)
    shutil.copy(os.path.join(HERE, "units_guest.py"), overlay.path("/usr/local/lib/units-check/"))
    with open(overlay.path("/usr/local/lib/units-check/cpuinfo"), "w") as f:
        f.write(CPUINFO)
    for unit in ("camera-led-off.service", "camera-led-indicator.service"):
        os.makedirs(overlay.path("/etc/systemd/system/%s.d" % unit))
        with open(overlay.path("/etc/systemd/system/%s.d/board.conf" % unit), "w") as f:
            f.write(BOARD_DROP_IN)
    with open(overlay.path("/etc/systemd/system/units-check.service"), "w") as f:
        f.write(CHECK_UNIT)
    overlay.chroot("systemctl", "enable", "units-check.service", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def initramfs():
    """busybox, the modules and the init, remade when any changes."""
    busybox = static_busybox()
    init = os.path.join(HERE, "units-init")
    with open(os.path.join(KERNEL, "modules.order")) as f:
        order = f.read()
    parts = [open(busybox, "rb").read(), open(init, "rb").read(), order]
    parts += [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(KERNEL, "modules", "*.ko")))]
    image = os.path.join(UNITS, "initramfs-%s.cpio.gz" % digest(*parts))
    if os.path.exists(image):
        return image
    for old in glob.glob(os.path.join(UNITS, "initramfs-*.cpio.gz")):
        os.remove(old)
    tree = tempfile.mkdtemp(prefix=".initramfs-", dir=UNITS)
    for folder in ("bin", "proc", "sys", "dev", "newroot"):
        os.makedirs(os.path.join(tree, folder))
    shutil.copy(busybox, os.path.join(tree, "bin", "busybox"))
    shutil.copy(init, os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    shutil.copytree(os.path.join(KERNEL, "modules"), os.path.join(tree, "modules"))
    shutil.copy(os.path.join(KERNEL, "modules.order"), tree)
    run(["sh", "-c", "find . | %s cpio -o -H newc -R 0:0 2>/dev/null | gzip -1 >'%s.tmp'" % (busybox, image)],
        cwd=tree)
    shutil.rmtree(tree)
    os.rename(image + ".tmp", image)
    return image


def boot(merged, image, console):
    append = "console=ttyS0 panic=-1 quiet systemd.show_status=0 systemd.journald.forward_to_console=0"
    argv = ["timeout", str(BOOT_TIMEOUT), "qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", "1024",
            "-smp", "1", "-display", "none", "-monitor", "none", "-serial", "stdio", "-nic", "none", "-no-reboot",
            "-kernel", os.path.join(KERNEL, "vmlinuz"), "-initrd", image, "-append", append,
            "-virtfs", "local,path=%s,mount_tag=rootfs,security_model=passthrough,multidevs=remap" % merged]
    with open(console, "w") as out:
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


# ---------------------------------------------------------------------------


def report(result):
    failed = 0
    for check in result.get("checks", []):
        if check["ok"]:
            print("ok      %s" % check["name"])
        else:
            failed += 1
            print("FAILED  %s\n    expected: %s\n    got:      %s" % (
                check["name"], json.dumps(check["expected"]), json.dumps(check["got"])))
    for unit, lines in sorted(result.get("journals", {}).items()):
        print("journal of %s:" % unit)
        for line in lines:
            print("    %s" % line)
    print("the LED followed the camera's power in %s s" % ", ".join(str(t) for t in result.get("latencies", [])))
    print("the machine's boot: %s" % result.get("boot", "?"))
    with open(os.path.join(UNITS, "systemd.log"), "w") as f:
        f.write("\n".join(result.get("systemd", [])) + "\n")
    if "error" in result:
        failed += 1
        print("FAILED  the check inside the machine ended early:\n%s" % result["error"])
    print("%d checks, %d failed" % (len(result.get("checks", [])), failed))
    return 1 if failed or not result.get("checks") else 0


def main(argv):
    if argv[1:] == ["--probe"]:
        reason = missing()
        print("the units check %s" % ("cannot run here: " + reason if reason else "can run here"))
        return 1 if reason else 0
    if argv[1:]:
        sys.stderr.write("usage: tools/envcheck/units.py [--probe]\n")
        return 2
    reason = missing()
    if reason:
        skip(reason)
    # Every mount of the check in a namespace of its own, gone with it.
    if os.environ.get("UNITS_CHECK_NAMESPACE") != "1":
        os.environ["UNITS_CHECK_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + argv)
    os.makedirs(UNITS, exist_ok=True)
    started = time.monotonic()
    root = cached_root()
    log("root %s" % os.path.basename(root))
    step = time.monotonic()
    deb, cached = build_package(root)
    log("package %s (%s, %ds)" % (os.path.basename(deb), "cached" if cached else "built", time.monotonic() - step))
    step = time.monotonic()
    machine = cached_layer("machine", digest(root, MACHINE_PACKAGES, MACHINE_RECIPE), [root], prepare_machine)
    image = initramfs()
    work = tempfile.mkdtemp(prefix=".run-", dir=UNITS)
    overlay = Overlay([machine, root], os.path.join(work, "upper"))
    try:
        install_run(overlay, deb)
        if overlay.proc:
            subprocess.run(["umount", overlay.path("/proc")])
            overlay.proc = False
        log("machine's root ready (%ds)" % (time.monotonic() - step))
        step = time.monotonic()
        console = os.path.join(UNITS, "console.log")
        boot(overlay.merged, image, console)
        log("machine ran (%ds); its console: %s" % (time.monotonic() - step, console))
        answer = os.path.join(work, "upper", RESULT)
        if not os.path.exists(answer):
            with open(console, errors="replace") as f:
                sys.stderr.write("".join(f.readlines()[-40:]))
            print("FAILED  the check inside the machine left no answer (console: %s)" % console)
            return 1
        with open(answer) as f:
            result = json.load(f)
    finally:
        overlay.close()
        shutil.rmtree(work, ignore_errors=True)
    status = report(result)
    log("total %ds" % (time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
