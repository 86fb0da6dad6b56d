"""The steps that run inside a root, under its own python3 (3.9 on Debian
11): each writes key=value facts to /srv/tc/facts and its logs beside them,
and returns non-zero when it fails. The source tree is at /srv/tc/src.

    build     probe the ABI, configure, build, ctest (with the wheel kept),
              and, with TC_DEB_CHECK=1, build the Debian package
    bare-pi   shed the test and packaging tools, then tools/example
    install   install, use and purge each .deb of /srv/tc/debs
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = "/srv/tc"
SRC = HERE + "/src"
FACTS = HERE + "/facts"

PROBE = r"""#include <cstdio>
#include "gpio.h"
int main() {
    std::printf("long=%zu\nrequest=0x%08lX\n", sizeof(long),
                static_cast<unsigned long>(IOCTL_RPI_FIRMWARE_PROPERTY));
}
"""

GPIOZERO_VERSION = """try:
    import gpiozero
except ImportError:
    print("none")
else:
    try:
        from importlib.metadata import version
    except ImportError:
        from pkg_resources import get_distribution
        version = lambda name: get_distribution(name).version
    print(version("gpiozero"))
"""


def fact(key, value):
    with open(FACTS, "a") as f:
        f.write("%s=%s\n" % (key, value))


class Clock(object):
    def __init__(self):
        self.t0 = time.time()

    def stamp(self, step):
        now = time.time()
        fact("t_" + step, int(now - self.t0))
        self.t0 = now


def logged(argv, log, append=False, **kwargs):
    """Runs argv with its output in log; its exit status."""
    with open(log, "a" if append else "w") as f:
        return subprocess.call(argv, stdout=f, stderr=subprocess.STDOUT, **kwargs)


def output(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs).stdout


def ctest_counts(text):
    """(total, failed, not run) from ctest's output, or None."""
    found = re.findall(r"tests passed, (\d+) tests? failed out of (\d+)", text)
    if not found:
        return None
    failed, total = (int(n) for n in found[-1])
    tail = text.split("did not run:", 1)[1] if "did not run:" in text else ""
    notrun = len(re.findall(r"\((?:Disabled|Skipped|Not Run)\)", tail))
    return total, failed, notrun


def built_pythons(configure_log):
    """(interpreter, folder's name) of each module CMake configured."""
    return re.findall(r"^-- pyTallowick: module for (\S+) \([^)\n]*\) in .*/([^/\n]*)$",
                      configure_log, re.M)


def ccache_hits(text):
    found = re.search(r"Hits: +(\d+) / +(\d+)", text)
    if found:
        hits, calls = int(found.group(1)), int(found.group(2))
    else:
        # ccache 4.2 (Debian 11) counts each kind of hit on a line of its own.
        def count(name):
            return sum(int(n) for n in re.findall(r"^%s +(\d+)" % name, text, re.M))
        hits = count(r"cache hit \((?:direct|preprocessed)\)")
        calls = hits + count("cache miss")
    return "%d of %d compiles from the cache" % (hits, calls)


def build(cmake_args):
    env = os.environ
    clock = Clock()
    fact("arch", "%s (%s)" % (output(["dpkg", "--print-architecture"]).strip(), os.uname()[4]))
    # The ABI facts come from the same compiler the build uses.
    with open("probe.cpp", "w") as f:
        f.write(PROBE)
    if subprocess.call(["g++", "-std=c++17", "-I", SRC + "/cTallowick", "probe.cpp", "-o", "probe"]) == 0:
        with open(FACTS, "a") as f:
            subprocess.call(["./probe"], stdout=f)
    else:
        fact("long", "?")
        fact("request", "?")
    clock.stamp("probe")

    # Compiles go through the root's compiler cache: across runs a source
    # that did not change is not compiled again under emulation, and the
    # packaging check's two pip roads share their compiles. Their build
    # folders differ (pip's temporary ones), so the working folder is left
    # out of the cache's key.
    launcher = []
    if os.path.isdir("/srv/ccache") and shutil.which("ccache"):
        env.update(CCACHE_DIR="/srv/ccache", CCACHE_NOHASHDIR="1", CCACHE_MAXSIZE="1G")
        subprocess.call(["ccache", "-z"], stdout=subprocess.DEVNULL)
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    rc = logged(["cmake", "-S", "src", "-B", "build", "-DCMAKE_BUILD_TYPE=" + env["TC_BUILD_TYPE"]]
                + launcher + cmake_args, "configure.log")
    clock.stamp("configure")
    if rc:
        fact("failed", "configure")
        return 1
    with open("build/CMakeCache.txt") as f:
        cmake_cache = f.read()
    for flavour in ("Python2", "Python3"):
        found = re.search(r"^%s_EXECUTABLE:[A-Z]*=(.*)$" % flavour, cmake_cache, re.M)
        if found and found.group(1) and not found.group(1).endswith("NOTFOUND"):
            exe = found.group(1)
            fact(flavour, "%s: %s" % (exe, output([exe, "-c", "import platform, struct; print(\"%s, long %d bytes\" % (platform.python_version(), struct.calcsize(\"l\")))"]).strip()))
    # Every interpreter the module is built for, and the gpiozero its suite
    # meets there (the pin factory tests skip where there is none).
    with open("gpiozero_version.py", "w") as f:
        f.write(GPIOZERO_VERSION)
    with open("configure.log") as f:
        for exe, tag in built_pythons(f.read()):
            version = output([exe, "gpiozero_version.py"]).strip().splitlines() or [""]
            fact("python", "%s %s, gpiozero %s" % (tag, exe, version[-1]))

    rc = logged(["cmake", "--build", "build", "-j", env["TC_JOBS"]], "build.log")
    clock.stamp("build")
    if rc:
        fact("failed", "build")
        return 1

    # pip compiles with the compiler its interpreter names, found on PATH.
    if launcher:
        env["PATH"] = "/usr/lib/ccache:" + env["PATH"]
    if env.get("TC_KEEP_WHEEL") == "1":
        env["PYTALLOWICK_KEEP_WHEEL"] = HERE + "/wheels"
    # The suites stretch their bounds on a child's answer, and leave the
    # groups that time signals and races to native runs (tests/python).
    if env.get("TC_EMULATED") == "1":
        env["PYTALLOWICK_TEST_EMULATED"] = "QEMU's user-mode emulation"
    env["PYTALLOWICK_NOT_CHECKED"] = HERE + "/not-checked.txt"
    rc = logged(["ctest", "--output-on-failure", "--timeout", env["TC_TEST_TIMEOUT"],
                 "-j", env["TC_JOBS"]], HERE + "/ctest.log", cwd="build")
    clock.stamp("test")
    try:
        with open("not-checked.txt") as f:
            for what in sorted(set(line.strip() for line in f if line.strip())):
                fact("not_checked", what)
    except OSError:
        pass
    with open("ctest.log") as f:
        text = f.read()
    counts = ctest_counts(text)
    if counts:
        total, failed, notrun = counts
        fact("total", total)
        fact("failed_tests", failed)
        fact("notrun", notrun)
        fact("passed", total - failed - notrun)
    elif "No tests were found" in text:
        fact("total", 0)
        fact("failed", "no-tests")
        return 1
    if launcher:
        fact("ccache", ccache_hits(output(["ccache", "-s"])))
    if rc:
        fact("failed", "test")
        return 1

    # The wheel a Pi user of this root would build with pip, kept as an
    # artifact: the packaging check built it from an sdist and installed it.
    if env.get("TC_KEEP_WHEEL") == "1":
        wheels = sorted(os.path.basename(w) for w in glob.glob(HERE + "/wheels/*.whl"))
        if not wheels:
            fact("failed", "wheel (the packaging check kept none)")
            return 1
        fact("wheel", wheels[0])

    # The Debian package, from a clean copy of the tree, before the bare-Pi
    # step purges the tools.
    if env.get("TC_DEB_CHECK") == "1":
        clock.t0 = time.time()
        os.makedirs(HERE + "/debs", exist_ok=True)
        rc = logged([sys.executable, SRC + "/tools/envcheck", "deb", "build", HERE + "/debs"],
                    "deb-build.log")
        clock.stamp("deb_build")
        with open("deb-build.log") as f:
            lines = [line.strip() for line in f if "lintian" in line.lower()]
        fact("lintian", lines[-1] if lines else "")
        if rc:
            fact("failed", "deb-build")
            return 1
        debs = sorted(os.path.basename(d) for d in glob.glob(HERE + "/debs/*.deb"))
        if not debs:
            fact("failed", "deb-build (no .deb)")
            return 1
        fact("debs", " ".join(debs))
    return 0


def bare_pi_switched(log):
    """tools/example's log says it ended well and the emulator's trace shows
    the LED's line switched off: a run that printed its conclusion without
    reaching the board does not pass."""
    return (re.search(r"^== done: every step did what it said$", log, re.M) is not None
            and re.search(r'gpio: request /dev/gpiochip0 line 40 "CAM_GPIO1" output 0 ', log) is not None)


def bare_pi():
    """The main job as on a bare Pi: tools/example from a fresh build folder
    once GoogleTest, pip, setuptools and the packaging tools are gone,
    against the emulator (a root has no /dev/vcio)."""
    t0 = time.time()
    shed = os.environ.get("TC_BARE_PI_PURGE", "").split()
    listing = output(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + shed)
    installed = [line.split()[0] for line in listing.splitlines()
                 if line.endswith(" install ok installed")]
    with open("bare-pi.log", "w") as log:
        log.write("purging: %s\n" % " ".join(installed))
    # apt, not dpkg: it takes along what depends on a purged package (the
    # pyproject plugin on setuptools), which dpkg would refuse to break.
    if logged(["apt-get", "-o", "Dpkg::Use-Pty=0", "purge", "-y", "-q"] + installed,
              "bare-pi.log", append=True):
        fact("failed", "bare-pi-purge")
        return 1
    left = [name for name, there in (
        ("pip", subprocess.call(["python3", "-c", "import pip"], stderr=subprocess.DEVNULL) == 0),
        ("setuptools", subprocess.call(["python3", "-c", "import setuptools"],
                                       stderr=subprocess.DEVNULL) == 0),
        ("GoogleTest", bool(glob.glob("/usr/lib/*/cmake/GTest") or os.path.exists("/usr/include/gtest"))),
        ("ccache", bool(shutil.which("ccache"))), ("python2.7", bool(shutil.which("python2.7"))),
        ("debhelper", bool(shutil.which("dh"))), ("lintian", bool(shutil.which("lintian")))) if there]
    if left:
        fact("failed", "bare-pi (still there: %s)" % " ".join(left))
        return 1
    rc = logged([SRC + "/tools/example"], "bare-pi.log", append=True,
                env=dict(os.environ, BUILD_DIR=HERE + "/build-example"))
    fact("t_bare_pi", int(time.time() - t0))
    with open("bare-pi.log") as f:
        switched = bare_pi_switched(f.read())
    if rc or not switched:
        fact("failed", "bare-pi")
        return 1
    fact("bare_pi", "tools/example passed with only cmake, g++, make and python3-dev")
    return 0


def install():
    # The command's package; the manual's (python-tallowick-doc) has nothing
    # a Pi runs.
    for deb in sorted(glob.glob(HERE + "/debs/python3-tallowick_*.deb")):
        print("=== " + deb)
        sys.stdout.flush()
        if subprocess.call([sys.executable, SRC + "/tools/envcheck", "deb", "install", deb]):
            return 1
    return 0


def main(argv):
    os.chdir(HERE)
    step = argv[0]
    open(FACTS, "w").close()
    if step == "build":
        return build(argv[argv.index("--") + 1:] if "--" in argv else [])
    return {"bare-pi": bare_pi, "install": install}[step]()
