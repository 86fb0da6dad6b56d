"""The Debian package python3-tallowick, built from the tree with Debian's
own tools and checked the way a Pi owner gets it.

    deb build OUTDIR   build from a clean copy of the tree with only the
                       declared build dependencies, run lintian; the .deb,
                       .buildinfo, .changes and the logs go to OUTDIR
    deb install DEB    purge the compiler, install DEB with apt (nothing
                       downloaded), use it against the firmware emulator
                       ($VCIOEMU_LIBRARY), purge it and look for leftovers

Both add and remove packages: run them as root inside a throw-away Debian
root (bookworm or trixie), with the source tree two folders above this
file. Anywhere else DEB_CHECK_THROWAWAY_ROOT=1 says that the system may
lose its compiler and test tools. One line per step; the first failure
ends it, named.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "python3-tallowick"
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What the project's tests need but the package build must do without: an
# undeclared build dependency among these fails the build.
TEST_ONLY = ("cmake", "cmake-data", "libgtest-dev", "googletest", "libgmock-dev", "python3-pip",
             "python3-pip-whl", "python3-venv", "python3-wheel", "python3-wheel-whl",
             "python3-setuptools-whl", "python3-build", "python3-installer", "mypy", "python3-mypy",
             "python3-gpiozero", "python2.7", "python2.7-dev", "python-setuptools", "valgrind",
             "libbenchmark-dev", "clang-tidy", "cppcheck")
# A root may have no /dev/pts for dpkg's terminal.
APT = ("apt-get", "-o", "Dpkg::Use-Pty=0")
# Besides the declared build dependencies, what a build root always has.
BUILD_ROOT = ("build-essential", "debhelper", "lintian", "man-db", "fakeroot")
COMPILERS = re.compile(r"^(build-essential|dpkg-dev|cmake|make|make-guile|gcc|g\+\+|cpp|"
                       r"(gcc|g\+\+|cpp)-[0-9]+|clang|clang-[0-9]+)$")
BUILD_DEPS = r"""
my $source = Dpkg::Control::Info->new($ARGV[0])->get_source;
my $deps = deps_parse($source->{"Build-Depends"}, reduce_arch => 1, build_dep => 1)
    or die "unparsable Build-Depends\n";
deps_iterate($deps, sub { print $_[0]->{package}, "\n"; 1 });
"""


class Failed(Exception):
    pass


class Check(object):
    def __init__(self, mode):
        self.mode = mode

    def say(self, text):
        print("deb-check %s: %s" % (self.mode, text))
        sys.stdout.flush()

    def fail(self, text):
        raise Failed(text)

    def step(self, name, log, argv, **kwargs):
        """Runs argv quietly into log; on failure shows the log's end."""
        with open(log, "w") as f:
            rc = subprocess.call(argv, stdout=f, stderr=subprocess.STDOUT, **kwargs)
        if rc:
            with open(log) as f:
                sys.stderr.write("".join(f.readlines()[-40:]))
            self.fail("%s (log: %s)" % (name, log))
        self.say("ok: " + name)


def run(argv, **kwargs):
    """(exit status, output with standard error)."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs)
    return done.returncode, done.stdout


def installed(package):
    return "install ok installed" in run(["dpkg-query", "-W", "-f=${Status}", package])[1]


def installed_packages():
    out = run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"])[1]
    return [line.split()[0] for line in out.splitlines() if line.endswith(" install ok installed")]


# ---------------------------------------------------------------------------
# build OUTDIR

def ignored(folder, names):
    """What builds leave in the tree: at its top, in debian/, anywhere."""
    where = os.path.relpath(folder, TOP)
    out = set(n for n in names if n == "__pycache__" or n.endswith((".pyc", ".so", ".egg-info")))
    if where == ".":
        out.update(n for n in names if n.startswith("build") or n in ("dist", ".git", ".pybuild"))
    elif where == "debian":
        out.update(n for n in names if n in (".debhelper", PACKAGE, "tmp", "files", "debhelper-build-stamp")
                   or n.endswith(".substvars"))
    return out


def copy_tree(dest):
    """The tree's own files as given, without what builds leave in it."""
    listed = None
    if shutil.which("git"):
        code, out = run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
        listed = [n for n in out.split("\0") if n and os.path.lexists(os.path.join(TOP, n))] if code == 0 else None
    if listed is None:
        shutil.copytree(TOP, dest, symlinks=True, ignore=ignored)
        return
    for name in listed:
        os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
        shutil.copy2(os.path.join(TOP, name), os.path.join(dest, name), follow_symlinks=False)


def shed_test_packages(check, src, log):
    """Purges the test-only packages the build root does not need."""
    code, out = run(["perl", "-MDpkg::Control::Info", "-MDpkg::Deps", "-e", BUILD_DEPS,
                     os.path.join(src, "debian", "control")])
    wanted = out.split() if code == 0 else []
    if not wanted:
        check.fail("no Build-Depends in debian/control: %s" % out.strip())
    # debhelper-compat is provided by debhelper, which is in the list.
    code, out = run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
                     "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"]
                    + list(BUILD_ROOT) + wanted)
    if code:
        check.fail("apt-cache depends: " + out)
    closure = set(line for line in out.splitlines() if line and line[0] not in " <")
    present = [p for p in TEST_ONLY if installed(p)]
    kept = [p for p in present if p in closure]
    purge = [p for p in present if p not in closure]
    check.say("; ".join(["kept, a build dependency needs it: %s" % p for p in kept]
                        + ["purging: %s" % (" ".join(purge) or "nothing")]))
    if purge:
        check.step("test-only packages purged", log, list(APT) + ["purge", "-y", "-q"] + purge)
    else:
        check.say("ok: test-only packages purged")


def unmet_names(text):
    """The packages dpkg-checkbuilddeps names as unmet: version, architecture
    and profile qualifiers dropped, and of alternatives the first."""
    found = re.search(r"unmet build dependencies: (.*)", text, re.I)
    if not found:
        return []
    names, alternative = [], False
    for token in re.sub(r"\([^)]*\)|\[[^]]*\]|<[^>]*>", " ", found.group(1)).split():
        if token == "|":
            alternative = True
        elif alternative:
            alternative = False
        else:
            names.append(token.split(":")[0])
    return names


def install_build_deps(check, src, log):
    """The declared build dependencies the root lacks (the manual's Sphinx
    where the root was made for the tests alone), installed as a build
    daemon installs them into its fresh chroot. apt's lists date from the
    root's making: where the mirror has moved on, they are read again."""
    code, out = run(["dpkg-checkbuilddeps"], cwd=src)
    names = unmet_names(out) if code else []
    if not names:
        return
    install = list(APT) + ["install", "-y", "-q", "--no-install-recommends"] + names
    with open(log, "w") as f:
        if subprocess.call(install, stdout=f, stderr=subprocess.STDOUT) == 0:
            check.say("ok: build dependencies installed: " + " ".join(names))
            return
    check.step("apt-get update", log + ".update", list(APT) + ["update", "-q"])
    check.step("build dependencies installed: " + " ".join(names), log, install)


def build(check, out):
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    work = tempfile.mkdtemp(prefix="deb-check.")
    src = os.path.join(work, "tallowick")
    copy_tree(src)
    check.say("ok: copy of the tree without build products")
    shed_test_packages(check, src, os.path.join(out, "shed.log"))
    install_build_deps(check, src, os.path.join(out, "build-deps.log"))
    check.step("dpkg-checkbuilddeps", os.path.join(out, "checkbuilddeps.log"), ["dpkg-checkbuilddeps"], cwd=src)
    # A bare environment: nothing of the caller's (a pyenv python3 first on
    # PATH, PYTHONPATH, ...) takes part in the build. No debug symbols
    # package: OUTDIR holds what a Pi installs. Under user-mode emulation the
    # processor the emulator plays (QEMU_CPU) is the machine's and stays.
    env = {"PATH": PATH, "HOME": "/root", "LC_ALL": "C.UTF-8", "DEB_BUILD_OPTIONS": "noautodbgsym"}
    if os.environ.get("QEMU_CPU"):
        env["QEMU_CPU"] = os.environ["QEMU_CPU"]
    check.step("dpkg-buildpackage -us -uc -b", os.path.join(out, "build.log"),
               ["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=src, env=env)
    changes = glob.glob(os.path.join(work, "*.changes"))
    # Errors fail the check; warnings and notes stay in the log.
    lintian_log = os.path.join(out, "lintian.log")
    check.step("lintian (no errors)", lintian_log,
               ["lintian", "--fail-on", "error", "--display-info", "--pedantic"] + changes)
    for path in glob.glob(os.path.join(work, "*.deb")) + glob.glob(os.path.join(work, "*.buildinfo")) + changes:
        shutil.copy(path, out)
    with open(lintian_log) as f:
        tags = [line[:2] for line in f]
    check.say("lintian: %d errors, %d warnings, %d notes" % (
        tags.count("E:"), tags.count("W:"), tags.count("I:") + tags.count("P:")))
    shutil.rmtree(work)
    check.say("written to %s: %s" % (out, " ".join(sorted(
        os.path.basename(p) for p in glob.glob(out + "/*.deb") + glob.glob(out + "/*.changes")))))


# ---------------------------------------------------------------------------
# install DEB


def purge_compiler(check):
    purge = [p for p in installed_packages() if COMPILERS.match(p)]
    check.say("purging: %s" % (" ".join(purge) or "nothing"))
    if purge:
        check.step("compiler purged", "/tmp/deb-check-purge.log", list(APT) + ["purge", "-y", "-q"] + purge)
    left = [c for c in ("cc", "c++", "gcc", "g++", "clang", "make", "cmake") if shutil.which(c, path=PATH)]
    if left:
        check.fail("compiler purged: still there: %s" % " ".join(left))


def expect(check, what, expected, argv, **kwargs):
    code, got = run(argv, **kwargs)
    got = got.rstrip("\n")
    if code:
        check.fail("%s: exit status %d: %s" % (what, code, got))
    if got != expected:
        check.fail("%s: expected '%s', got '%s'" % (what, expected, got))
    check.say("ok: " + what)


def check_imports(check):
    for python in run(["py3versions", "-s"])[1].split():
        code, got = run([python, "-W", "error", "-c",
                         "import pyTallowick, tallowick.command; print(pyTallowick.__file__)"])
        got = got.strip()
        if code:
            check.fail("%s -c 'import pyTallowick': %s" % (python, got))
        if not got.startswith("/usr/lib/python3/dist-packages/"):
            check.fail("%s imported pyTallowick from %s, not from the package" % (python, got))
        check.say("ok: %s imports %s" % (python, got))


def emulated(args, revision=None):
    """The installed command against the emulated board (a Pi 3 B unless
    revision says otherwise): (status, stdout, trace)."""
    env = dict(os.environ, LD_PRELOAD=os.environ["VCIOEMU_LIBRARY"], VCIOEMU_TRACE="1")
    if revision:
        env["VCIOEMU_REVISION"] = revision
    done = subprocess.run(["tallowick"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env)
    return done.returncode, done.stdout.strip(), done.stderr


def check_emulated_uses(check):
    library = os.environ.get("VCIOEMU_LIBRARY", "")
    if not os.path.isfile(library):
        check.fail("VCIOEMU_LIBRARY does not name the emulator library ('%s')" % library)
    code, out, trace = emulated(["where"])
    if code or "may switch it: yes" not in out.splitlines():
        check.fail("tallowick where: exit status %d: %s %s" % (code, out, trace))
    check.say("ok: tallowick where under the emulator: exit status 0")
    # The answers have to come from the emulated board, by the road each
    # command takes: the board's own (the firmware expander's GPIO chip, or
    # the mailbox) and, for --line, the mailbox through pyTallowick.
    code, out, trace = emulated(["state"])
    if code:
        check.fail("tallowick state: exit status %d: %s" % (code, trace))
    if not re.search(r"^(gpio: get /dev/gpiochip[0-9]+ line 6 |vcio: GET_GPIO_STATE line 134 )", trace, re.M):
        check.fail("tallowick state did not read the camera LED's line: " + trace)
    if out not in ("on", "off"):
        check.fail("tallowick state printed '%s'" % out)
    check.say("ok: tallowick state under the emulator: " + out)
    code, out, trace = emulated(["state", "--line", "134"])
    if code:
        check.fail("tallowick state --line 134: exit status %d: %s" % (code, trace))
    if not re.search(r"^vcio: GET_GPIO_STATE line 134 ", trace, re.M):
        check.fail("tallowick state --line 134 made no firmware request: " + trace)
    check.say("ok: tallowick state --line 134 under the emulator: " + out)
    # The boot unit's condition: a board without a camera LED gives exit
    # status 1, which skips the unit, where anything else would fail it.
    code, out, trace = emulated(["where"], revision="0xc03111")
    if code != 1:
        check.fail("tallowick where on a Pi 4 B: exit status %d, not 1: %s" % (code, trace))
    check.say("ok: tallowick where on an emulated Pi 4 B: exit status 1")


def check_unit(check, listed, name, action):
    """Each unit: in systemd's unit folder, running the package's command
    with its action, in the package's sandbox, not enabled by the install."""
    units = [p for p in listed if p.endswith("/systemd/system/%s.service" % name)]
    if not units:
        check.fail("the package has no %s.service in systemd's unit folder" % name)
    unit = units[0]
    if not os.path.isfile(unit):
        check.fail("%s is listed but missing" % unit)
    with open(unit) as f:
        lines = f.read().splitlines()
    if "ExecStart=/usr/bin/tallowick " + action not in lines:
        check.fail("%s does not run /usr/bin/tallowick %s" % (unit, action))
    if any(line.startswith("Exec") and "/usr/local/" in line for line in lines):
        check.fail("%s still names /usr/local" % unit)
    if "CapabilityBoundingSet=" not in lines:
        check.fail("%s keeps a capability" % unit)
    check.say("ok: %s installed" % unit)
    links = run(["find", "/etc/systemd/system", "-name", name + ".service"])[1].strip()
    if links:
        check.fail("installing enabled the unit: " + links)
    check.say("ok: %s.service not enabled" % name)
    if not shutil.which("systemd-analyze"):
        check.say("skipped: systemd-analyze verify and security of %s (no systemd-analyze here)" % unit)
        return
    code, report = run(["systemd-analyze", "verify", unit])
    if code or report.strip():
        check.fail("systemd-analyze verify %s: %s" % (unit, report))
    check.say("ok: systemd-analyze verify " + unit)
    # The sandbox's rating, which the units keep at 2.5 or below.
    code, report = run(["systemd-analyze", "security", "--offline=true", "--threshold=25", "--no-pager", unit])
    tail = (report.strip().splitlines() or [""])[-1]
    if code:
        check.fail("systemd-analyze security %s: above 2.5 or refused: %s" % (unit, tail))
    check.say("ok: " + tail)


def check_purged(check, listed):
    """After the purge: none of the package's files, no folder of its own,
    no byte code left behind."""
    if installed(PACKAGE):
        check.fail(PACKAGE + " is still installed")
    left = []
    for path in listed:
        if path == "/.":
            continue
        if os.path.isdir(path):
            # Shared folders stay: another package owns them, or they hold
            # other packages' files. A folder the package lists may be a link
            # to one on a merged /usr (Debian 12's units go to /lib, a link
            # to usr/lib that no package owns).
            if not os.listdir(path) and run(["dpkg-query", "-S", path])[0]:
                left.append(path)
        elif os.path.lexists(path):
            left.append(path)
    if left:
        check.fail("left after the purge: " + " ".join(left))
    left = [p for p in glob.glob("/usr/lib/python3/dist-packages/*") + glob.glob("/usr/lib/python3.*/*")
            if "tallowick" in os.path.basename(p).lower()]
    if left:
        check.fail("left after the purge: " + " ".join(left))
    left = [p for p in glob.glob("/usr/lib/python3/dist-packages/**/__pycache__/*", recursive=True)
            if "tallowick" in os.path.basename(p).lower()]
    if left:
        check.fail("byte code left after the purge: " + " ".join(left))
    check.say("ok: nothing of %s left" % PACKAGE)


def install(check, deb):
    if not os.path.isfile(deb):
        check.fail("no such package file: " + deb)
    if run(["dpkg-deb", "-f", deb, "Package"])[1].strip() != PACKAGE:
        check.fail("%s is not a %s package" % (deb, PACKAGE))
    deb = os.path.abspath(deb)
    version = run(["dpkg-deb", "-f", deb, "Version"])[1].strip()
    os.chdir("/")
    # The root must not have the module already, from a build or otherwise.
    if run(["python3", "-c", "import pyTallowick"])[0] == 0:
        check.fail("pyTallowick is importable before the install: not a clean root")
    purge_compiler(check)
    # Offline: the package alone is installed, every dependency is there
    # already. (apt's --no-download loses the path of a local file.)
    code, plan = run(["apt-get", "install", "-s", "--no-install-recommends", deb])
    if code:
        check.fail("apt-get install -s %s: %s" % (deb, plan))
    others = [line for line in plan.splitlines()
              if line.startswith("Inst ") and not line.startswith("Inst %s " % PACKAGE)]
    if others:
        check.fail("installing %s needs packages this root lacks: %s" % (deb, "; ".join(others)))
    check.step("apt-get install " + deb, "/tmp/deb-check-apt.log",
               list(APT) + ["install", "-y", "-q", "--no-install-recommends", deb])
    listed = run(["dpkg-query", "-L", PACKAGE])[1].splitlines()
    check_imports(check)
    expect(check, "tallowick --version", "tallowick " + version.rsplit("-", 1)[0], ["tallowick", "--version"])
    check_emulated_uses(check)
    code, page = run(["man", "-w", "tallowick"])
    if code:
        check.fail("man -w tallowick: " + page)
    check.say("ok: man -w tallowick: " + page.strip())
    check_unit(check, listed, "camera-led-off", "off")
    check_unit(check, listed, "camera-led-indicator", "indicate")
    check.step("apt-get purge -y " + PACKAGE, "/tmp/deb-check-purge-package.log",
               list(APT) + ["purge", "-y", "-q", PACKAGE])
    check_purged(check, listed)


def in_throwaway_root():
    if os.environ.get("DEB_CHECK_THROWAWAY_ROOT") == "1":
        return True
    return shutil.which("ischroot") is not None and subprocess.call(["ischroot"]) == 0


def main(argv):
    if len(argv) != 2 or argv[0] not in ("build", "install"):
        sys.stderr.write(__doc__.split("\n\n", 1)[1])
        return 2
    check = Check(argv[0])
    os.environ.update(LC_ALL="C.UTF-8", DEBIAN_FRONTEND="noninteractive", PATH=PATH)
    try:
        if os.geteuid() != 0:
            check.fail("needs root")
        if not in_throwaway_root():
            check.fail("not inside a chroot: this check removes packages "
                       "(set DEB_CHECK_THROWAWAY_ROOT=1 on a machine you throw away)")
        (build if argv[0] == "build" else install)(check, argv[1])
    except Failed as failure:
        sys.stdout.flush()
        sys.stderr.write("deb-check %s: FAILED: %s\n" % (check.mode, failure))
        return 1
    return 0
