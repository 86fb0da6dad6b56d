"""Debian roots: this machine made ready for them, a root made once with
debootstrap and kept in the cache, and a run inside one in a throw-away
overlay within a private mount namespace (the caller starts this module's
stages under `unshare --mount`, so that no mount outlives a killed run)."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import cache, table

HOST_PACKAGES = ("qemu-user-static", "binfmt-support", "debootstrap")
QEMU_NAME = {"armhf": "arm", "armel": "arm", "arm64": "aarch64"}
# The Pi's own cores rather than the emulator's default "max": Debian 13's
# arm64 binaries sign and check return addresses in every function, which
# "max" emulates at great cost, while on the A53, as on the Pi, those
# instructions do nothing.
# armel's is the Zero's ARMv6 core, on which an armhf binary would fault.
QEMU_CPU = {"armhf": "cortex-a7", "armel": "arm1176", "arm64": "cortex-a53"}

# Hand-made static ELF executables that only call exit(42): prove that the
# kernel hands such binaries to an emulator before any root exists.
EXIT42 = {
    # ELF32, one PT_LOAD at 0x10000: mov r0, #42; mov r7, #1; svc #0.
    "armhf": bytes.fromhex(
        "7f454c46010101000000000000000000020028000100000054000100340000000000000000040005"
        "34002000010000000000000001000000000000000000010000000100600000006000000005000000"
        "001000002a00a0e30170a0e3000000ef"),
    # ELF64, one PT_LOAD at 0x400000: mov x0, #42; mov x8, #93; svc #0.
    "arm64": bytes.fromhex(
        "7f454c460201010000000000000000000200b700010000007800400000000000400000000000000"
        "00000000000000000000000004000380001000000000000000100000005000000000000000000000"
        "000004000000000000000400000000000840000000000000084000000000000000010000000000000"
        "400580d2a80b80d2010000d4"),
}
# The same instructions: the kernel hands ARM ELF32 to one emulator whatever
# the ABI its libraries follow.
EXIT42["armel"] = EXIT42["armhf"]


def log(text):
    sys.stderr.write("[envcheck] %s\n" % text)
    sys.stderr.flush()


def native_arch():
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()


def env_with_cpu(arch):
    env = dict(os.environ)
    if arch in QEMU_CPU:
        env["QEMU_CPU"] = QEMU_CPU[arch]
    return env


def installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    return "install ok installed" in out


def prepare_host(entries):
    """Installs and enables what the roots of entries need here. (True,
    what runs how) or (False, why not)."""
    if os.geteuid() != 0:
        return False, "needs root (debootstrap, chroot and mount)"
    for tool in ("unshare", "chroot", "mount", "flock"):
        if not shutil.which(tool):
            return False, "'%s' is not available" % tool
    missing = [p for p in HOST_PACKAGES if not installed(p)]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if (subprocess.call(["apt-get", "update", "-q"], stdout=sys.stderr) or
                subprocess.call(["apt-get", "install", "-y", "-q", "--no-install-recommends"]
                                + list(HOST_PACKAGES), stdout=sys.stderr, env=env)):
            return False, "could not install %s" % " ".join(missing)
    native = native_arch()
    arches = sorted(set(e.arch for e in table.roots(entries) if e.arch != native))
    if arches and not os.path.exists("/proc/sys/fs/binfmt_misc/register"):
        if subprocess.call(["mount", "-t", "binfmt_misc", "binfmt_misc", "/proc/sys/fs/binfmt_misc"],
                           stderr=subprocess.DEVNULL):
            return False, "binfmt_misc is not mounted and cannot be mounted here"
    for arch in arches:
        name = "qemu-" + QEMU_NAME[arch]
        subprocess.call(["update-binfmts", "--enable", name], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        try:
            with open("/proc/sys/fs/binfmt_misc/" + name) as f:
                entry = f.read()
        except OSError:
            entry = ""
        if "enabled" not in entry.splitlines()[:1]:
            return False, "binfmt_misc has no enabled %s entry" % name
        # Inside a chroot the emulator's path does not exist: the kernel must
        # hold it open (the F flag).
        if not any(line.startswith("flags:") and "F" in line for line in entry.splitlines()):
            return False, "the %s binfmt entry lacks the F (fix binary) flag" % name
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(EXIT42[arch])
        os.chmod(f.name, 0o755)
        try:
            rc = subprocess.call([f.name], stderr=subprocess.DEVNULL)
        except OSError:
            rc = "not executable"
        os.unlink(f.name)
        if rc != 42:
            return False, "a %s test binary did not run (exit status %s)" % (arch, rc)
    if arches:
        return True, "this machine runs %s binaries under emulation" % " and ".join(arches)
    return True, "this machine runs the %s roots natively" % native


# ---------------------------------------------------------------------------
# Cached roots


def create_root(entry, out):
    """debootstrap into a temporary name, renamed into place once complete,
    so that an interrupted build never leaves a half root behind."""
    dest = cache.root_path(entry)
    tmp = os.path.join(cache.folder(), ".incomplete-" + os.path.basename(dest))
    t0 = time.time()
    cache.remove_tree(tmp)
    log("%s: creating root (%s %s) in %s" % (entry.name, entry.suite, entry.arch, dest))
    # The downloaded packages are kept per release and processor, so that a
    # root made again for a changed package list fetches only what is new.
    debs = os.path.join(cache.folder(), ".debs", "%s-%s" % (entry.suite, entry.arch))
    os.makedirs(debs, exist_ok=True)
    from . import apt
    env = env_with_cpu(entry.arch)
    # A fresh checkout has no output folder yet for a root made before its
    # check.
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "debootstrap.log"), "w") as f:
        # In a private mount namespace, so that debootstrap's own mounts in
        # the root go away with it even when it is interrupted.
        rc = subprocess.call(["unshare", "--mount", "--propagation", "private", "debootstrap",
                              "--arch=" + entry.arch, "--variant=minbase",
                              "--include=" + ",".join(entry.packages), "--cache-dir=" + debs,
                              entry.suite, tmp, apt.mirror()], stdout=f, stderr=subprocess.STDOUT,
                             env=env)
    if rc or subprocess.call(["chroot", tmp, "apt-get", "clean"], env=env):
        with open(os.path.join(out, "debootstrap.log")) as f:
            sys.stderr.write("".join(f.readlines()[-20:]))
        cache.remove_tree(tmp)
        return False
    cache.write_note(tmp, entry, time.time() - t0)
    os.rename(tmp, dest)
    for old in cache.stale_roots(entry):
        cache.remove_tree(old)
    return True


def make_unless_cached(entry, out, rebuild=False):
    """The caller holds the root's lock."""
    # Left behind by killed runs; with the lock held none is in use.
    for stale in glob.glob(os.path.join(cache.folder(), ".run-%s-*" % entry.name)):
        cache.remove_tree(stale)
    root = cache.root_path(entry)
    if rebuild:
        cache.remove_tree(root)
    if os.path.isdir(root):
        log("%s: using cached root %s" % (entry.name, root))
        return True
    return create_root(entry, out)


def ensure_root(entry, out):
    """Waits for the root's lock (another run may be making the root) and
    makes the root unless the cache has it; the lock stays held, returned
    (None when the root could not be made)."""
    lock = cache.root_lock(entry)
    lock.acquire()
    if make_unless_cached(entry, out):
        return lock
    lock.release()
    return None


def taken_root(entry, out):
    """A root another environment only reads (a machine's QEMU or
    userland): taken as the cache has it, whose own check may hold its lock
    meanwhile, else made first. None when it could not be made."""
    path = cache.root_path(entry)
    if not os.path.isdir(path):
        lock = ensure_root(entry, out)
        if lock is None:
            return None
        lock.release()
    return path


def prepare_root(entry, out):
    """For the runs that only make roots: a cached root is passed over, and
    so is one whose lock another run holds. "ready", "left" or "failed"."""
    if os.path.isdir(cache.root_path(entry)):
        return "ready"
    lock = cache.root_lock(entry)
    if not lock.acquire(wait=False):
        log("%s: another run holds this root; going on to the next" % entry.name)
        return "left"
    try:
        return "ready" if make_unless_cached(entry, out) else "failed"
    finally:
        lock.release()


# ---------------------------------------------------------------------------
# One run inside one root (in a private mount namespace)


def copy_source(repo, dest, head_only=False):
    """The tree as a developer has it: tracked files as they are on disk plus
    new files git doesn't ignore (or only committed HEAD)."""
    os.makedirs(dest, exist_ok=True)
    if head_only:
        script = 'git -C "$1" archive --format=tar HEAD | tar -x -C "$2"'
        subprocess.run(["bash", "-c", "set -o pipefail; " + script, "-", repo, dest], check=True)
        return
    listed = subprocess.run(["git", "-C", repo, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    if listed.returncode:
        script = 'tar -C "$1" --exclude="./build*" -cf - . | tar -x -C "$2"'
        subprocess.run(["bash", "-c", "set -o pipefail; " + script, "-", repo, dest], check=True)
        return
    # A deleted tracked file is listed until the deletion is committed.
    names = [n for n in listed.stdout.split(b"\0") if n and os.path.lexists(os.path.join(repo.encode(), n))]
    script = 'cd "$1" && tar --null -T - -cf - | tar -x -C "$2"'
    subprocess.run(["bash", "-c", "set -o pipefail; " + script, "-", repo, dest], input=b"\0".join(names) + b"\0",
                   check=True)


class Overlay(object):
    """A throw-away overlay on a cached root at <work>/merged, with /proc
    and the source tree at /srv/tc/src; gone on leaving."""

    def __init__(self, entry, root, repo, head_only):
        self.entry = entry
        self.root = root
        self.work = tempfile.mkdtemp(prefix=".run-%s-" % entry.name, dir=cache.folder())
        self.merged = os.path.join(self.work, "merged")
        self.tc = os.path.join(self.merged, "srv", "tc")
        self.repo = repo
        self.head_only = head_only

    def __enter__(self):
        for sub in ("upper", "ovl", "merged"):
            os.makedirs(os.path.join(self.work, sub))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                        % (self.root, self.work + "/upper", self.work + "/ovl"), self.merged],
                       check=True)
        # debootstrap made the few device nodes a build needs.
        subprocess.run(["mount", "-t", "proc", "proc", self.merged + "/proc"], check=True)
        copy_source(self.repo, os.path.join(self.tc, "src"), self.head_only)
        return self

    def __exit__(self, *exc):
        if subprocess.call(["umount", "-R", self.merged], stderr=subprocess.DEVNULL):
            subprocess.call(["umount", "-R", "-l", self.merged], stderr=subprocess.DEVNULL)
        cache.remove_tree(self.work)

    def run(self, step, env, args=(), stdout=None):
        """A step of steps.py under the root's python3, in a clean
        environment."""
        words = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LC_ALL=C.UTF-8",
                 "PYTHONDONTWRITEBYTECODE=1"]
        if self.entry.arch in QEMU_CPU:
            words.append("QEMU_CPU=" + QEMU_CPU[self.entry.arch])
        words += ["%s=%s" % kv for kv in sorted(env.items())]
        return subprocess.call(["chroot", self.merged, "/usr/bin/env", "-i"] + words
                               + ["python3", "/srv/tc/src/tools/envcheck", "inside", step]
                               + list(args), stdout=stdout, stderr=subprocess.STDOUT if stdout else None)

    def fetch(self, out, patterns):
        for pattern in patterns:
            for path in glob.glob(os.path.join(self.tc, pattern)):
                shutil.copy(path, out)

    def facts_to(self, out, append=True):
        try:
            with open(os.path.join(self.tc, "facts")) as f:
                text = f.read()
        except OSError:
            return
        with open(os.path.join(out, "facts"), "a" if append else "w") as f:
            f.write(text)


def test_timeout(entry):
    """ctest's limit per test, in seconds. Under user-mode emulation a suite
    or a pip install takes ten minutes alone and up to three times that
    beside the other environments on two cores: the limit is there to end a
    test that hangs, not one that waits for a core."""
    return "1800" if entry.runs == table.EMULATED else "600"


def step_environment(entry):
    """What the build step inside the root is told, from the entry's checks."""
    return {"TC_JOBS": os.environ.get("TARGET_CHECK_JOBS", "2"),
            "TC_TEST_TIMEOUT": os.environ.get("TARGET_CHECK_TEST_TIMEOUT", test_timeout(entry)),
            "TC_BUILD_TYPE": os.environ.get("TARGET_CHECK_BUILD_TYPE", "RelWithDebInfo"),
            "TC_DEB_CHECK": "1" if table.DEB in entry.checks else "0",
            "TC_KEEP_WHEEL": "1" if table.WHEEL in entry.checks else "0",
            "TC_EMULATED": "1" if entry.runs == table.EMULATED else "0"}


def build_arguments(entry, cmake_args):
    """CMake's arguments in a root: the entry's, then the caller's. The tests
    of this machine's checking tools are not the root's to run."""
    return ["-DPYTALLOWICK_TOOLS_TESTS=OFF"] + list(entry.cmake_args) + list(cmake_args)


def stage_run(entry, root, repo, out, head_only, cmake_args):
    """Build and test; the logs, the wheel, the packages and the emulator
    library come back to out."""
    t0 = time.time()
    with Overlay(entry, root, repo, head_only) as overlay:
        t_copy = int(time.time() - t0)
        # The root's compiler cache, outside the overlay so that it outlives it.
        ccache_dir = os.path.join(cache.folder(), ".ccache", entry.name)
        os.makedirs(ccache_dir, exist_ok=True)
        os.makedirs(overlay.merged + "/srv/ccache", exist_ok=True)
        subprocess.run(["mount", "--bind", ccache_dir, overlay.merged + "/srv/ccache"], check=True)
        rc = overlay.run("build", step_environment(entry), ["--"] + build_arguments(entry, cmake_args))
        overlay.facts_to(out, append=False)
        overlay.fetch(out, ["configure.log", "build.log", "ctest.log", "deb-build.log", "wheels/*.whl",
                            "debs/*.deb", "debs/lintian.log", "build/emulator/libvcioemu.so"])
    with open(os.path.join(out, "facts"), "a") as f:
        f.write("t_copy=%d\n" % t_copy)
    return rc


def stage_bare_pi(entry, root, repo, out, head_only):
    with Overlay(entry, root, repo, head_only) as overlay:
        rc = overlay.run("bare-pi", {"TC_BARE_PI_PURGE": " ".join(entry.bare_pi_purge)})
        overlay.facts_to(out)
        overlay.fetch(out, ["bare-pi.log"])
    return rc


def stage_install(entry, root, repo, out, head_only):
    """The package installed in an overlay that never saw the build."""
    t0 = time.time()
    with Overlay(entry, root, repo, head_only) as overlay:
        for sub in ("debs", "emulator"):
            os.makedirs(os.path.join(overlay.tc, sub))
        for deb in glob.glob(os.path.join(out, "*.deb")):
            shutil.copy(deb, os.path.join(overlay.tc, "debs"))
        shutil.copy(os.path.join(out, "libvcioemu.so"), os.path.join(overlay.tc, "emulator"))
        with open(os.path.join(out, "deb-install.log"), "w") as f:
            rc = overlay.run("install", {"VCIOEMU_LIBRARY": "/srv/tc/emulator/libvcioemu.so"},
                             stdout=f)
    with open(os.path.join(out, "facts"), "a") as f:
        f.write("t_deb_install=%d\n" % (time.time() - t0))
        f.write("deb_install=installed, checked and purged in a fresh overlay\n" if rc == 0
                else "failed=deb-install\n")
    return rc


STAGES = {"run": stage_run, "bare-pi": stage_bare_pi, "install": stage_install}
