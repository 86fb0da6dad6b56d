"""Virtual machines: the kernel of an entry fetched once through a private
apt state and kept in the cache, an initramfs with busybox, the modules and
the guest's init, and QEMU booted on them without KVM.

The scenarios themselves stay with tools/kernel_check.py (the runner inside
the guest and under the emulator here, and the comparison); this module
builds the product, boots, and collects the answers."""

import glob
import gzip
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from . import apt, cache, table
from . import initramfs as initramfs_tree

BOOT_TIMEOUT = int(os.environ.get("KERNEL_CHECK_TIMEOUT", "600"))


def log(text):
    sys.stderr.write("[kernel-check] %s\n" % text)
    sys.stderr.flush()


def python():
    """The interpreter every user may run: the unprivileged scenarios need one."""
    return os.environ.get("KERNEL_CHECK_PYTHON", "/usr/bin/python3")


def static_busybox():
    busybox = shutil.which("busybox")
    if not busybox:
        return None
    dynamic = subprocess.run(["ldd", busybox], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return None if dynamic.returncode == 0 else busybox


def missing(entry, top, build):
    """Empty when the machine can run here, else why not."""
    machine = entry.machine
    if os.geteuid() != 0:
        return "needs root"
    if not machine.qemu_from and not shutil.which(machine.qemu):
        return "no %s (Debian: qemu-system-%s)" % (
            machine.qemu, "x86" if machine.qemu.endswith("x86_64") else "arm")
    if not static_busybox():
        return "no static busybox (Debian: busybox-static)"
    # The kernel's fetch, then what the check itself runs here.
    tools = ("dpkg-deb", "apt-get") + (("unshare", "chroot", "mount") if table.UNITS in entry.checks
                                       else ("cmake", "setpriv"))
    for tool in tools:
        if not shutil.which(tool):
            return "no " + tool
    if table.SCENARIOS in entry.checks and not os.access(python(), os.X_OK):
        return "no " + python()
    if table.SCENARIOS in entry.checks and re.search(r"\s", top + build):
        return "a folder name with blanks, which the kernel's command line cannot carry"
    return ""


# ---------------------------------------------------------------------------
# The kernel, fetched once


def module_file(tree, name):
    """The module file of a name (dashes and underscores alike)."""
    stem = "".join("[-_]" if c in "-_" else re.escape(c) for c in name)
    pattern = re.compile(r"^%s\.ko(\.xz|\.zst|\.gz)?$" % stem)
    for folder, _, files in sorted(os.walk(tree)):
        for f in sorted(files):
            if pattern.match(f):
                return os.path.join(folder, f)
    return None


def decompress(path, dest):
    if path.endswith(".xz"):
        data = lzma.open(path).read()
    elif path.endswith(".gz"):
        data = gzip.open(path).read()
    elif path.endswith(".zst"):
        data = subprocess.run(["zstd", "-qdc", path], stdout=subprocess.PIPE, check=True).stdout
    else:
        with open(path, "rb") as f:
            data = f.read()
    with open(dest, "wb") as f:
        f.write(data)
    return data


def module_depends(data):
    for field in data.split(b"\0"):
        if field.startswith(b"depends="):
            return [n for n in field[len(b"depends="):].decode().split(",") if n]
    return []


def load_order(wanted, depends_of):
    """Dependencies before their users: each module's last place in the
    order of discovery, reversed. depends_of(name) is None for a module the
    kernel has built in."""
    queue, seen, order = list(wanted), set(), []
    while queue:
        name = queue.pop(0)
        if name in seen:
            continue
        seen.add(name)
        needs = depends_of(name)
        if needs is None:
            continue
        order.insert(0, name)
        queue.extend(needs)
    result = []
    for name in order:
        if name not in result:
            result.append(name)
    return result


def gather_modules(tree, dest, wanted):
    os.makedirs(os.path.join(dest, "modules"))

    def depends_of(name):
        path = module_file(tree, name)
        if not path:
            log("module %s: not in the package, taken to be built in" % name)
            return None
        return module_depends(decompress(path, os.path.join(dest, "modules", name + ".ko")))

    with open(os.path.join(dest, "modules.order"), "w") as f:
        f.write("".join(n + "\n" for n in load_order(wanted, depends_of)))


def kernel_cached(folder, machine):
    try:
        with open(os.path.join(folder, "wanted")) as f:
            wanted = f.read().strip()
        return os.path.getsize(os.path.join(folder, "vmlinuz")) > 0 and wanted == " ".join(machine.modules)
    except OSError:
        return False


def fetch_kernel(entry, folder):
    machine = entry.machine
    base = os.path.dirname(folder)
    for old in glob.glob(os.path.join(base, ".fetch-*")):
        shutil.rmtree(old, ignore_errors=True)
    state = tempfile.mkdtemp(prefix=".fetch-", dir=base)
    private = apt.PrivateApt(state, machine.kernel_suite, machine.kernel_arch)
    if not private.mirror:
        return False
    log("fetching %s of Debian %s from %s" % (machine.kernel_package, machine.kernel_suite, private.mirror))
    try:
        private.update()
        packages = apt.kernel_packages(private, machine.kernel_package)
        if not packages:
            return False
        tree = os.path.join(state, "tree")
        for deb in private.download(packages, os.path.join(state, "debs")):
            subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    except (subprocess.CalledProcessError, OSError) as error:
        log("fetch failed: %s (see %s)" % (error, private.log))
        return False
    vmlinuz = sorted(glob.glob(tree + "/boot/vmlinuz-*") + glob.glob(tree + "/usr/lib/modules/*/vmlinuz")
                     + glob.glob(tree + "/lib/modules/*/vmlinuz"))
    if not vmlinuz:
        return False
    kernel = os.path.join(state, "kernel")
    os.makedirs(kernel)
    shutil.copy(vmlinuz[0], os.path.join(kernel, "vmlinuz"))
    if machine.dtb:
        found = [p for p in glob.glob(tree + "/usr/lib/linux-image-*/**/*.dtb", recursive=True)
                 if p.endswith("/" + machine.dtb)]
        if not found:
            return False
        shutil.copy(found[0], os.path.join(kernel, os.path.basename(machine.dtb)))
    gather_modules(tree, kernel, machine.modules)
    with open(os.path.join(kernel, "packages"), "w") as f:
        f.write("".join(p + "\n" for p in packages))
    with open(os.path.join(kernel, "wanted"), "w") as f:
        f.write(" ".join(machine.modules) + "\n")
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(kernel, folder)
    shutil.rmtree(state)
    return True


def kernel_ready(entry, folder):
    """The cached kernel, or a fresh one where there is none or one is asked
    for (KERNEL_CHECK_REFRESH=1); a failed refresh leaves the cached one."""
    cached = kernel_cached(folder, entry.machine)
    if cache.use_cached(cached, cache.refresh_asked()):
        return True
    got = cache.after_fetch(fetch_kernel(entry, folder), kernel_cached(folder, entry.machine))
    if got == "cached":
        log("no newer kernel could be fetched: the cached one runs")
    return got is not None


# ---------------------------------------------------------------------------
# The initramfs: busybox, the modules and the init, named by its content


def initramfs(entry, folder, top):
    """The machine's initramfs in the cache beside its kernel's folder,
    written when its content is new."""
    data = initramfs_tree.with_modules(static_busybox(), os.path.join(top, entry.machine.init), folder).archive()
    base = os.path.dirname(folder)
    prefix = "initramfs-" if entry.name == "gpio-sim" else "initramfs-%s-" % entry.name
    image = os.path.join(base, "%s%s.cpio.gz" % (prefix, hashlib.sha256(data).hexdigest()[:16]))
    if not (os.path.exists(image) and os.path.getsize(image)):
        with open(image + ".tmp", "wb") as f:
            f.write(data)
        os.rename(image + ".tmp", image)
    # Another checkout's run may be booting its own image right now (the lock
    # is let go before the boot): only images unused for a day go.
    os.utime(image)
    for old in glob.glob(os.path.join(base, "initramfs-*.cpio.gz")):
        if time.time() - os.path.getmtime(old) > 86400:
            os.unlink(old)
    return image


# ---------------------------------------------------------------------------
# The product, the two sides, the comparison


def build_product(top, build):
    """The product for the interpreter, configured as tools/example does.
    The folder of the module and the package."""
    subprocess.run(["cmake", "-S", top, "-B", build, "-DPYTALLOWICK_TESTS=OFF", "-DPYTALLOWICK_EMULATOR=ON",
                    "-DPYTALLOWICK_PYTHONS=" + python(), "-DPython3_EXECUTABLE=", "-DPython2_EXECUTABLE="],
                   stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["cmake", "--build", build, "-j2"], stdout=subprocess.DEVNULL, check=True)
    version = subprocess.run([python(), "-c", 'import sys; print("%d.%d.%d" % sys.version_info[:3])'],
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
    product = os.path.join(build, "python", "cpython-" + version)
    if not os.path.isdir(product):
        raise RuntimeError("no module built for %s in %s/python" % (python(), build))
    return product


def qemu_command(entry, folder, image, append):
    """QEMU's command line for the machine. A QEMU from a root runs through
    chroot into it; the caller makes the kernel and image visible there."""
    machine = entry.machine
    argv = [machine.qemu, "-M", machine.board, "-accel", "tcg", "-cpu", machine.cpu,
            "-m", str(machine.memory_mb), "-smp", "1", "-display", "none", "-monitor", "none",
            "-serial", "stdio", "-nic", "none", "-no-reboot",
            "-kernel", os.path.join(folder, "vmlinuz"), "-initrd", image,
            "-append", " ".join(list(machine.append) + list(append))]
    if machine.dtb:
        argv += ["-dtb", os.path.join(folder, os.path.basename(machine.dtb))]
    if machine.qemu_from:
        argv = ["chroot", cache.root_path(table.by_name(machine.qemu_from))] + argv
    return argv


def boot(entry, folder, image, top, product, answers):
    """The guest runs the scenarios as root on this machine's root over 9p;
    its answers come back in answers/vm."""
    vm = os.path.join(answers, "vm")
    shutil.rmtree(vm, ignore_errors=True)
    os.makedirs(vm)
    argv = qemu_command(entry, folder, image, [
        "kernel_check.top=" + top, "kernel_check.out=" + vm, "kernel_check.product=" + product,
        "kernel_check.python=" + python()])
    if entry.machine.userland == table.HOST_9P:
        argv += ["-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
                 "-virtfs", "local,path=%s,mount_tag=answers,security_model=none" % vm]
    with open(os.path.join(answers, "console.log"), "w") as console:
        try:
            subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                            timeout=BOOT_TIMEOUT)
        except subprocess.TimeoutExpired:
            console.write("\n[kernel-check] stopped after %ds\n" % BOOT_TIMEOUT)
    try:
        with open(os.path.join(vm, "status")) as f:
            status = f.read().strip()
    except OSError:
        status = "none"
    if status != "0" or not os.path.exists(os.path.join(vm, "kernel.json")):
        with open(os.path.join(answers, "console.log")) as f:
            sys.stderr.write("".join(f.readlines()[-40:]))
        return "the scenarios did not run to their end in the virtual machine (status: %s; console: %s)" % (
            status, os.path.join(answers, "console.log"))
    shutil.copy(os.path.join(vm, "kernel.json"), os.path.join(answers, "kernel.json"))
    return ""


def compare_counts(text):
    """(passed, failed) from kernel_check.py compare's last line."""
    found = re.findall(r"^(\d+) passed, (\d+) failed$", text, re.M)
    return (int(found[-1][0]), int(found[-1][1])) if found else (0, 0)


def check(entry, top, build=None):
    """The machine's whole check: (status, passed, failed, notes)."""
    from . import report
    if table.UNITS in entry.checks:
        from . import units
        return units.check(entry, top)
    if entry.machine.userland == table.INITRAMFS:
        from . import pimachines
        return pimachines.check(entry, top)
    build = build or os.environ.get("KERNEL_CHECK_BUILD") or os.path.join(top, "build-kernel-check")
    answers = os.path.join(build, "kernel-check")
    folder = cache.kernel_folder(entry)
    reason = missing(entry, top, build)
    if reason:
        return report.Result(entry.name, "SKIPPED (%s)" % reason)
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    os.makedirs(answers, exist_ok=True)
    started = time.time()
    with cache.Lock(os.path.join(os.path.dirname(folder), "lock")):
        if not kernel_ready(entry, folder):
            return report.Result(entry.name, "SKIPPED (no kernel package could be fetched from Debian %s)"
                                 % entry.machine.kernel_suite)
        image = initramfs(entry, folder, top)
    if entry.machine.qemu_from:
        # The root whose QEMU runs: made once like any root, then only read.
        from . import roots
        helper = table.by_name(entry.machine.qemu_from)
        if roots.taken_root(helper, answers) is None:
            return report.Result(entry.name, "FAILED (the root of its QEMU, %s, could not be made; see %s)"
                                 % (helper.name, os.path.join(answers, "debootstrap.log")), failed=1)
    with open(os.path.join(folder, "packages")) as f:
        kernel = f.readline().strip()
    log("kernel %s, initramfs ready (%ds)" % (kernel, time.time() - started))
    step = time.time()
    product = build_product(top, build)
    log("product built in %s (%ds)" % (build, time.time() - step))
    library = os.path.join(build, "emulator", "libvcioemu.so")
    runner = os.path.join(top, "tools", "kernel_check.py")
    step = time.time()
    if subprocess.call([python(), runner, "emulator", "--product", product, "--library", library,
                        "--out", os.path.join(answers, "emulator.json")]):
        return report.Result(entry.name, "FAILED (the emulator's side)", failed=1)
    log("scenarios under the emulator done (%ds)" % (time.time() - step))
    step = time.time()
    why = boot(entry, folder, image, top, product, answers)
    if why:
        return report.Result(entry.name, "FAILED (%s)" % why, failed=1)
    log("scenarios on %s done (%ds)" % (entry.name, time.time() - step))
    compared = subprocess.run([python(), runner, "compare", os.path.join(answers, "emulator.json"),
                               os.path.join(answers, "kernel.json")], stdout=subprocess.PIPE,
                              universal_newlines=True)
    with open(os.path.join(answers, "compare.log"), "w") as f:
        f.write(compared.stdout)
    sys.stdout.write(compared.stdout)
    passed, failed = compare_counts(compared.stdout)
    status = "PASSED" if compared.returncode == 0 else "FAILED (answers differ: %s)" % os.path.join(
        answers, "compare.log")
    return report.Result(entry.name, status, passed, failed, notes=[kernel], seconds=time.time() - started)
