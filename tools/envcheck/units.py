"""The boot units under a real systemd, in a virtual machine: the table's
machine entry that runs the UNITS check.

    python3 tools/envcheck --env units

Builds the Debian package python3-tallowick for amd64 with tools/deb-check in
an overlay on the root the machine takes its userland from (the entry's
`machine.root_from`, Debian unstable amd64), installs it in a second root
made from the same one with the entry's packages (systemd, udev), and boots
that root with systemd as PID 1 on the entry's kernel (gpio-sim's), in QEMU
without KVM. gpio-sim stands for a Raspberry Pi Zero W's SoC chip
(pinctrl-bcm2835, line 40 CAM_GPIO1) and a tmpfs for the device tree's
revision; the camera's power regulator is a tmpfs over the regulator class
too, which the check switches (an x86 kernel offers no regulator a program
could switch). tools/envcheck/units_guest.py drives and watches the units
inside; this side prints its findings and fails on any difference.

The build root's packages, the package (by the tree's content) and the
machine's root are cached in $TARGET_CHECK_CACHE/.units, the console,
systemd's log and the guest's answer left in build/units-check
($UNITS_CHECK_OUT). Where QEMU or a static busybox is missing, or the
kernel or the root cannot be had, the entry is SKIPPED. Needs root. Never boots systemd on this machine: only the virtual
machine's PID 1 is systemd.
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

from . import cache, report as results, table

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
UNITS = os.path.join(cache.folder(), ".units")
# What tools/deb-check's build needs beyond the root: the Debian package's
# tools, and Sphinx, with which the package builds its manual and man page.
BUILD_PACKAGES = table.DEBIAN + ("python3-sphinx",)
# Bumped when the machine's root is prepared differently.
MACHINE_RECIPE = "2"
BOOT_TIMEOUT = int(os.environ.get("UNITS_CHECK_TIMEOUT", "600"))
RESULT = "var/lib/units-check/result.json"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LC_ALL": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}


def log(text):
    sys.stderr.write("[units-check] %s\n" % text)
    sys.stderr.flush()


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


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


# What cannot change the package: the tests, the tools but the command that
# builds it and the code behind it, and CI; and what cannot change what the
# check looks at: the manual, of which the package makes its man page and
# the documentation package.
NOT_PACKAGED = ("tests/", "tools/", "bench/", ".ci/", "docs/")
BUILDER = ("tools/deb-check", "tools/envcheck/debian.py")


def tree_key(files):
    h = hashlib.sha256()
    for name in files:
        if name.startswith(NOT_PACKAGED) and name not in BUILDER:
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


def prepare_machine(overlay, folder, packages):
    apt_install(overlay, packages, os.path.join(folder, "apt.log"))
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


def boot(entry, kernel, merged, image, console):
    from . import machines
    argv = ["timeout", str(BOOT_TIMEOUT)] + machines.qemu_command(entry, kernel, image, []) + [
        "-virtfs", "local,path=%s,mount_tag=rootfs,security_model=passthrough,multidevs=remap" % merged]
    with open(console, "w") as out:
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


# ---------------------------------------------------------------------------
# The findings


def tally(result):
    """(passed, failed) of the guest's answer: a check that ended early, or
    an answer with no checks at all, is one failure more."""
    checks = result.get("checks", [])
    passed = sum(1 for c in checks if c["ok"])
    failed = len(checks) - passed + (1 if "error" in result else 0) + (0 if checks else 1)
    return passed, failed


def report(result, out):
    for check in result.get("checks", []):
        if check["ok"]:
            print("ok      %s" % check["name"])
        else:
            print("FAILED  %s\n    expected: %s\n    got:      %s" % (
                check["name"], json.dumps(check["expected"]), json.dumps(check["got"])))
    for unit, lines in sorted(result.get("journals", {}).items()):
        print("journal of %s:" % unit)
        for line in lines:
            print("    %s" % line)
    print("the LED followed the camera's power in %s s" % ", ".join(str(t) for t in result.get("latencies", [])))
    print("the machine's boot: %s" % result.get("boot", "?"))
    with open(os.path.join(out, "systemd.log"), "w") as f:
        f.write("\n".join(result.get("systemd", [])) + "\n")
    if "error" in result:
        print("FAILED  the check inside the machine ended early:\n%s" % result["error"])
    passed, failed = tally(result)
    print("%d checks, %d failed" % (len(result.get("checks", [])), failed))
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# The entry's run: its kernel, root and initramfs here, the rest in a mount
# namespace of its own (inside), whose mounts go with it


def out_folder(top):
    return os.environ.get("UNITS_CHECK_OUT") or os.path.join(top, "build", "units-check")


def check(entry, top):
    """The whole check, as a report.Result."""
    from . import machines, roots, schedule
    out = out_folder(top)
    reason = machines.missing(entry, top, out)
    if reason:
        return results.Result(entry.name, "SKIPPED (%s)" % reason)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    started = time.time()
    source = table.by_name(entry.machine.root_from)
    if not os.path.isdir(cache.root_path(source)):
        can, why = roots.prepare_host([source])
        if not can:
            return results.Result(entry.name, "SKIPPED (its root, %s, cannot be made here: %s)" % (source.name, why))
    root = roots.taken_root(source, out)
    if root is None:
        return results.Result(entry.name, "FAILED (its root, %s, could not be made; see %s)" % (
            source.name, os.path.join(out, "debootstrap.log")), failed=1)
    kernel = cache.kernel_folder(entry)
    os.makedirs(os.path.dirname(kernel), exist_ok=True)
    with cache.Lock(os.path.join(os.path.dirname(kernel), "lock")):
        if not machines.kernel_ready(entry, kernel):
            return results.Result(entry.name, "SKIPPED (no kernel package could be fetched from Debian %s)"
                                  % entry.machine.kernel_suite)
        image = machines.initramfs(entry, kernel, top)
    with open(os.path.join(kernel, "packages")) as f:
        package = f.readline().strip()
    code = schedule.call(["unshare", "--mount", "--propagation", "private", sys.executable, schedule.MAIN,
                          "units", entry.name, root, kernel, image, out])
    try:
        with open(os.path.join(out, "result.json")) as f:
            result = json.load(f)
    except (OSError, ValueError):
        console = os.path.join(out, "console.log")
        why = ("no answer from the machine; console: %s" % console if os.path.exists(console)
               else "the package or the machine's root could not be made: see the messages above")
        return results.Result(entry.name, "FAILED (%s)" % why, failed=1, notes=[package],
                              seconds=time.time() - started)
    passed, failed = tally(result)
    status = "PASSED" if code == 0 and not failed else "FAILED (%s)" % os.path.join(out, "systemd.log")
    return results.Result(entry.name, status, passed, failed, notes=[package, result.get("package", "")],
                          seconds=time.time() - started)


def inside(name, root, kernel, image, out):
    """The package, the machine's root and the boot, in the check's own
    mount namespace; the answer to out/result.json."""
    entry = table.by_name(name)
    os.makedirs(UNITS, exist_ok=True)
    # A second run waits: the layers it would make or take are this one's.
    with cache.Lock(os.path.join(UNITS, "lock")):
        step = time.monotonic()
        deb, cached = build_package(root)
        log("package %s (%s, %ds)" % (os.path.basename(deb), "cached" if cached else "built",
                                      time.monotonic() - step))
        step = time.monotonic()
        machine = cached_layer("machine", digest(root, entry.packages, MACHINE_RECIPE), [root],
                               lambda overlay, folder: prepare_machine(overlay, folder, entry.packages))
        work = tempfile.mkdtemp(prefix=".run-", dir=UNITS)
        overlay = Overlay([machine, root], os.path.join(work, "upper"))
        try:
            install_run(overlay, deb)
            if overlay.proc:
                subprocess.run(["umount", overlay.path("/proc")])
                overlay.proc = False
            log("machine's root ready (%ds)" % (time.monotonic() - step))
            step = time.monotonic()
            console = os.path.join(out, "console.log")
            boot(entry, kernel, overlay.merged, image, console)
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
    result["package"] = "%s %s" % (os.path.basename(deb), "cached" if cached else "built")
    with open(os.path.join(out, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    return report(result, out)
