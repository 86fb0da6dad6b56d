"""Debian's archive without this machine's apt: a mirror, and an apt state
of its own for each release and processor, so that this machine's sources,
lists and package database never see another release."""

import glob
import os
import re
import subprocess

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def mirror():
    """$TARGET_CHECK_MIRROR, else the first Debian source this machine's apt
    already uses."""
    if os.environ.get("TARGET_CHECK_MIRROR"):
        return os.environ["TARGET_CHECK_MIRROR"]
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            found = re.search(r"^URIs:\s*(\S+)", f.read(), re.M)
        if found:
            return found.group(1)
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        found = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M)
        if found:
            return found.group(1)
    return ""


class PrivateApt(object):
    """apt-get and apt-cache reading `suite` for `arch` into `state`."""

    def __init__(self, state, suite, arch, mirror_uri=None):
        self.state = state
        self.suite = suite
        self.arch = arch
        self.mirror = mirror_uri or mirror()
        self.log = os.path.join(state, "apt.log")

    def options(self):
        s = self.state
        return ["-o", "Dir::Etc::SourceList=%s/sources.list" % s,
                "-o", "Dir::Etc::SourceParts=/dev/null",
                "-o", "Dir::Etc::Preferences=/dev/null",
                "-o", "Dir::Etc::PreferencesParts=/dev/null",
                "-o", "Dir::State=%s" % s, "-o", "Dir::State::status=%s/status" % s,
                "-o", "Dir::Cache=%s/cache" % s,
                "-o", "APT::Architecture=%s" % self.arch,
                "-o", "APT::Sandbox::User=root", "-o", "Debug::NoLocking=1",
                # A mirror's snapshot may be older than its Release files'
                # Valid-Until: the signature still holds.
                "-o", "Acquire::Check-Valid-Until=false"]

    def run(self, tool, *args, **kwargs):
        with open(self.log, "a") as log:
            return subprocess.run([tool] + self.options() + list(args), stdout=subprocess.PIPE,
                                  stderr=log, universal_newlines=True, check=True, **kwargs).stdout

    def update(self):
        for sub in ("cache/archives/partial", "lists/partial"):
            os.makedirs(os.path.join(self.state, sub), exist_ok=True)
        open(os.path.join(self.state, "status"), "a").close()
        with open(os.path.join(self.state, "sources.list"), "w") as f:
            f.write("deb [signed-by=%s] %s %s main\n" % (KEYRING, self.mirror, self.suite))
        self.run("apt-get", "-qq", "update")

    def depends(self, package):
        """The names `package` depends on, in apt-cache's order."""
        return re.findall(r"^\s*Depends: (\S+)$", self.run("apt-cache", "depends", package), re.M)

    def download(self, packages, folder):
        os.makedirs(folder, exist_ok=True)
        self.run("apt-get", "-qq", "download", *packages, cwd=folder)
        return sorted(glob.glob(os.path.join(folder, "*.deb")))


def kernel_packages(apt, flavour):
    """The newest kernel's packages: the flavour's metapackage names the
    image, which may carry the kernel itself or name packages that do."""
    suffix = flavour[len("linux-image"):]   # "-amd64", "-armmp", ...
    image = [d for d in apt.depends(flavour)
             if re.match(r"linux-image-[0-9]\S*%s$" % re.escape(suffix), d)]
    if not image:
        return []
    parts = [d for d in apt.depends(image[0]) if re.match(r"linux-(binary|modules)-[0-9]", d)]
    return image[:1] + parts
