"""Tests of tools/envcheck's own logic: the table, what runs where, the
summary, and the cache's rules. Nothing here boots or debootstraps."""

import dataclasses
import gzip
import lzma
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from envcheck import apt, cache, debian, initramfs, machines, report, roots, schedule, steps, table  # noqa: E402
from envcheck import units  # noqa: E402
from test_pimachines import read_cpio  # noqa: E402


def entry(name):
    return table.by_name(name)


class Table(unittest.TestCase):
    def test_the_table_is_usable(self):
        self.assertEqual(table.problems(), [])

    def test_root_names_are_those_already_in_the_cache(self):
        # A changed order or list of packages would make every root again.
        self.assertEqual(
            [os.path.basename(cache.root_path(e, "/c")) for e in table.roots()],
            ["sid-amd64-975a853f16", "trixie-armhf-510caf44e4", "trixie-arm64-d22af2d14b",
             "bookworm-armhf-f20a2c7147", "bullseye-armhf-6605830204", "qemu-trixie-amd64-f8096126cf",
             "bookworm-armel-3ba742e9af"])

    def test_faulty_entries_are_named(self):
        sid = entry("sid-amd64")
        gpio_sim = entry("gpio-sim")
        faulty = [
            dataclasses.replace(sid, runs=table.EMULATED),
            dataclasses.replace(entry("bullseye-armhf"), runs=table.NATIVE),
            dataclasses.replace(sid, checks=sid.checks | {table.DEB}),
            dataclasses.replace(sid, checks=sid.checks | {table.BARE_PI}),
            dataclasses.replace(sid, checks=frozenset({table.WHEEL})),
            dataclasses.replace(sid, checks=sid.checks | {table.SCENARIOS}),
            dataclasses.replace(sid, machine=gpio_sim.machine),
            dataclasses.replace(gpio_sim, machine=None),
            dataclasses.replace(gpio_sim, checks=frozenset({table.SCENARIOS, table.SUITE})),
            dataclasses.replace(gpio_sim, machine=dataclasses.replace(gpio_sim.machine, qemu_from="nowhere")),
            dataclasses.replace(sid, packages=sid.packages + ("a,b",)),
            dataclasses.replace(gpio_sim, checks=frozenset({table.UNITS})),
            dataclasses.replace(entry("units"), checks=frozenset({table.SCENARIOS})),
            dataclasses.replace(sid, checks=sid.checks | {table.UNITS}),
        ]
        # A machine booting a root: it names a root, and only such a machine
        # names one.
        machine = entry("units").machine
        for bad in (dataclasses.replace(machine, root_from="bullseye-armhf-x"),
                    dataclasses.replace(machine, root_from="gpio-sim"),
                    dataclasses.replace(machine, root_from=""),
                    dataclasses.replace(machine, userland=table.HOST_9P),
                    dataclasses.replace(gpio_sim.machine, root_from="sid-amd64")):
            faulty.append(dataclasses.replace(entry("units"), machine=bad))
        for bad in faulty:
            with self.subTest(bad=bad):
                self.assertEqual(len(table.problems([bad])), 1, table.problems([bad]))
        self.assertEqual(table.problems([sid, sid]), ["sid-amd64: named twice"] * 2)
        # The root a machine boots may be any root of the table.
        self.assertEqual(table.problems([sid, gpio_sim, entry("units")]), [])
        self.assertEqual(len(table.problems([gpio_sim, entry("units")])), 1)

    def test_a_machine_may_run_the_qemu_of_a_root(self):
        gpio_sim = entry("gpio-sim")
        helper = dataclasses.replace(entry("sid-amd64"), name="qemu-root", helper=True)
        pi = dataclasses.replace(gpio_sim, name="pi", machine=dataclasses.replace(
            gpio_sim.machine, qemu="qemu-system-arm", board="raspi2b", qemu_from="qemu-root",
            dtb="bcm2836-rpi-2-b.dtb", userland=table.INITRAMFS))
        self.assertEqual(table.problems([helper, pi]), [])
        with mock.patch.object(table, "ENTRIES", (helper, pi)):
            argv = machines.qemu_command(pi, "/k", "/k/i.gz", ["x=1"])
        self.assertEqual(argv[:4], ["chroot", cache.root_path(helper), "qemu-system-arm", "-M"])
        self.assertEqual(argv[argv.index("-dtb") + 1], "/k/bcm2836-rpi-2-b.dtb")
        self.assertTrue(argv[argv.index("-append") + 1].endswith(" x=1"))
        self.assertEqual(schedule.select((), entries=(helper, pi)), [pi])


class WhatRunsWhere(unittest.TestCase):
    def test_stages_of_each_root(self):
        self.assertEqual({e.name: schedule.stages(e) for e in table.roots()}, {
            "sid-amd64": ["run"],
            "trixie-armhf": ["run", "bare-pi", "install"],
            "trixie-arm64": ["run", "install"],
            "bookworm-armhf": ["run", "bare-pi", "install"],
            "bullseye-armhf": ["run"],
            # Only its QEMU is used.
            "qemu-trixie-amd64": [],
            # Only its compiler and python3, for the Zero W's machine.
            "bookworm-armel": [],
        })

    def test_the_build_step_is_told_the_entry_s_checks(self):
        told = {e.name: roots.step_environment(e) for e in table.roots() if not e.helper}
        self.assertEqual([n for n, env in told.items() if env["TC_DEB_CHECK"] == "1"],
                         ["trixie-armhf", "trixie-arm64", "bookworm-armhf"])
        self.assertTrue(all(env["TC_KEEP_WHEEL"] == "1" for env in told.values()))
        self.assertEqual([n for n, env in told.items() if env["TC_EMULATED"] == "1"],
                         ["trixie-armhf", "trixie-arm64", "bookworm-armhf", "bullseye-armhf"])
        self.assertEqual({n: env["TC_TEST_TIMEOUT"] for n, env in told.items()}["sid-amd64"], "600")
        self.assertEqual({env["TC_TEST_TIMEOUT"] for n, env in told.items() if env["TC_EMULATED"] == "1"}, {"1800"})
        args = roots.build_arguments(entry("bullseye-armhf"), ["-DX=1"])
        self.assertEqual(args[-2:], ["-DPYTALLOWICK_REQUIRE_BOTH=ON", "-DX=1"])
        self.assertIn("-DPYTALLOWICK_TOOLS_TESTS=OFF", args)
        self.assertNotIn("-DPYTALLOWICK_REQUIRE_BOTH=ON", roots.build_arguments(entry("sid-amd64"), []))

    def test_selection(self):
        names = lambda chosen: [e.name for e in chosen]  # noqa: E731
        everything = names(schedule.select())
        self.assertEqual(everything[0], "gpio-sim")
        self.assertEqual(sorted(everything), sorted(e.name for e in table.ENTRIES if not e.helper))
        self.assertEqual(names(schedule.select(kind="root")), [e.name for e in table.roots() if not e.helper])
        self.assertEqual(names(schedule.select(kind="machine")),
                         ["gpio-sim", "units", "raspi2b", "raspi3b", "raspi2b-persist", "raspi0"])
        self.assertEqual(names(schedule.select(["units"])), ["units"])
        self.assertNotIn(table.QEMU_ROOT.name, everything)
        # Named ones in the table's order, whatever the order given.
        self.assertEqual(names(schedule.select(["bullseye-armhf", "sid-amd64"])),
                         ["sid-amd64", "bullseye-armhf"])
        with self.assertRaises(KeyError):
            schedule.select(["jessie-armel"])

    def test_the_command_lists_and_selects_the_units_machine(self):
        main = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "envcheck")

        def listed(*args):
            return subprocess.run([sys.executable, main, "--list"] + list(args), stdout=subprocess.PIPE,
                                  universal_newlines=True, check=True).stdout.split()
        self.assertIn("units", listed("--kind", "machine"))
        self.assertNotIn("units", listed("--kind", "root"))
        self.assertEqual(listed("--env", "units", "--env", "sid-amd64"), ["sid-amd64", "units"])

    def test_each_machine_goes_to_the_check_of_its_kind(self):
        went = {}
        with mock.patch.object(units, "check", lambda e, top: went.setdefault(e.name, "units")), \
                mock.patch.object(machines, "missing", lambda e, top, build: went.setdefault(e.name, "scenarios")), \
                mock.patch("envcheck.pimachines.check", lambda e, top: went.setdefault(e.name, "pi")):
            for machine in table.machines():
                machines.check(machine, "/top", "/build")
        self.assertEqual(went, {"gpio-sim": "scenarios", "units": "units", "raspi2b": "pi", "raspi3b": "pi",
                                "raspi2b-persist": "pi", "raspi0": "pi"})

    def test_the_bare_pi_run_must_reach_the_board(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare-pi.log")) as f:
            log = f.read()
        self.assertTrue(steps.bare_pi_switched(log))
        self.assertFalse(steps.bare_pi_switched(log.replace("== done: every step did what it said", "")))
        self.assertFalse(steps.bare_pi_switched(log.replace('"CAM_GPIO1" output 0 ', '"CAM_GPIO1" as-is ')))

    def test_a_stopped_run_starts_nothing_more_and_stops_its_stages(self):
        started = []
        stage = mock.Mock()

        def run_root(entry, *args):
            started.append(entry.name)
            schedule.CHILDREN.add(stage)
            raise KeyboardInterrupt
        with tempfile.TemporaryDirectory() as out, \
                mock.patch.dict(os.environ, {"TARGET_CHECK_OUT": out}), \
                mock.patch.object(schedule, "run_root", run_root), \
                mock.patch.object(schedule, "Background"):
            with self.assertRaises(KeyboardInterrupt):
                schedule.check(table.roots(), "/repo", parallel=1)
        schedule.CHILDREN.discard(stage)
        self.assertEqual(started, ["sid-amd64"])
        stage.terminate.assert_called_once_with()


class Summary(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def write(self, name, text):
        with open(os.path.join(self.folder.name, name), "w") as f:
            f.write(text)

    def test_a_root_s_result_from_its_facts(self):
        # A fact written again later (a stage's) wins.
        self.write("facts", "passed=10\nfailed_tests=0\nnotrun=1\nwheel=a.whl\npassed=12\n"
                            "debs=a.deb b.deb c.deb\nlintian=deb-check build: lintian: 0 errors\n"
                            "not_checked=NOT CHECKED: x (y)\n")
        self.write("status", "PASSED\n")
        result = report.root_result("r", self.folder.name, 61)
        self.assertEqual((result.status, result.passed, result.failed, result.notrun), ("PASSED", 12, 0, 1))
        self.assertEqual(result.line(), "r                PASSED; 12 passed, 0 failed, 1 not run; wheel; "
                                        "3 .deb; deb-check build: lintian: 0 errors; 1 NOT CHECKED; 1m01s")
        self.assertIn("  NOT CHECKED: x (y)\n", report.details("r", self.folder.name))

    def test_a_root_without_status_failed(self):
        result = report.root_result("r", self.folder.name)
        self.assertFalse(result.ok)
        self.assertEqual(report.totals([result]), "0 passed, 1 failed")

    def test_totals(self):
        results = [report.Result("a", "PASSED", 86, 0), report.Result("b", "FAILED (test)", 40, 2),
                   report.Result("c", "FAILED (root creation)"), report.Result("d", "SKIPPED (no qemu)")]
        self.assertEqual(report.totals(results), "126 passed, 3 failed")
        text = report.summary(results, 125)
        self.assertEqual(text.splitlines()[-2:], ["total time: 2m05s", "126 passed, 3 failed"])
        self.assertEqual(len([l for l in text.splitlines() if l[:1] in "abcd" and l[:1]]), 4)

    def test_a_failed_log_s_failures_are_shown(self):
        log = ("1/3 Test #1: cpp ...   Passed    0.1 sec\n"
               "2/3 Test #2: python-cpython-3.15.2 ...***Failed   90.0 sec\n"
               "test_a (m.A) ... ok\ntest_b (m.A) ... FAIL\n"
               "======================================================================\n"
               "FAIL: test_b (m.A)\n----------------------------------------------------------------------\n"
               "Traceback (most recent call last):\nAssertionError: 1 != 2\n\n"
               "----------------------------------------------------------------------\nRan 2 tests in 1.0s\n"
               "3/3 Test #3: python-cpython-3.14.2 ...***Timeout 600.0 sec\n"
               "test_c (m.C) ... ok\ntest_d (m.C) ... \n"
               "\nThe following tests FAILED:\n")
        excerpt = report.failures(log)
        self.assertEqual(excerpt[0], "FAIL: test_b (m.A)")
        self.assertIn("AssertionError: 1 != 2", excerpt)
        self.assertNotIn("Ran 2 tests in 1.0s", excerpt)
        # A test stopped for its time: what it was doing then.
        timeout = excerpt.index("3/3 Test #3: python-cpython-3.14.2 ...***Timeout 600.0 sec")
        self.assertEqual(excerpt[timeout + 1:timeout + 3], ["test_c (m.C) ... ok", "test_d (m.C) ... "])
        self.assertEqual(report.failures("100% tests passed, 0 tests failed out of 5\n"), [])

    def test_counts_from_the_logs(self):
        self.assertEqual(steps.ctest_counts(
            "100% tests passed, 0 tests failed out of 52\n"), (52, 0, 0))
        self.assertEqual(steps.ctest_counts(
            "test_pin_factory (Skipped) no gpiozero here\n"
            "96% tests passed, 2 tests failed out of 50\n\nThe following tests did not run:\n"
            "\t 7 - units (Skipped)\n\nThe following tests FAILED:\n\t 3 - a (Failed)\n"), (50, 2, 1))
        self.assertIsNone(steps.ctest_counts("No tests were found!!!\n"))
        self.assertEqual(steps.ccache_hits("Hits:               7 /    10 (70.00 %)\n"),
                         "7 of 10 compiles from the cache")
        # ccache 4.2 (Debian 11)
        self.assertEqual(steps.ccache_hits("cache hit (direct)     3\ncache hit (preprocessed)  1\n"
                                           "cache miss      6\n"), "4 of 10 compiles from the cache")
        self.assertEqual(steps.built_pythons(
            "-- pyTallowick: module for /usr/bin/python3.14 (3.14.10) in /srv/tc/build/python/cpython-3.14.10\n"
            "-- pyTallowick: module for /usr/bin/python3.14d (3.14.10) in /b/python/cpython-3.14.10d\n"
            "-- Performing Test CMAKE_HAVE_LIBC_PTHREAD\n-- Found Threads: TRUE\n"),
            [("/usr/bin/python3.14", "cpython-3.14.10"), ("/usr/bin/python3.14d", "cpython-3.14.10d")])
        self.assertEqual(machines.compare_counts("ok   a\n33 passed, 1 failed\n"), (33, 1))


class CacheRules(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.kernel = os.path.join(self.folder.name, ".kernel", "kernel")

    def ready(self, cached, refresh, fetch_works):
        state = {"cached": cached, "fetched": 0}

        def fetch(entry, folder):
            state["fetched"] += 1
            if fetch_works:
                state["cached"] = True
            return fetch_works
        with mock.patch.object(machines, "fetch_kernel", fetch), \
                mock.patch.object(machines, "kernel_cached", lambda folder, m: state["cached"]), \
                mock.patch.dict(os.environ, {"KERNEL_CHECK_REFRESH": "1" if refresh else "0"}), \
                mock.patch.object(machines, "log"):
            return machines.kernel_ready(entry("gpio-sim"), self.kernel), state["fetched"]

    def test_kernel_refresh_rule(self):
        self.assertEqual(self.ready(cached=True, refresh=False, fetch_works=False), (True, 0))
        self.assertEqual(self.ready(cached=True, refresh=True, fetch_works=True), (True, 1))
        # A failed refresh runs the cached kernel; without one, nothing runs.
        self.assertEqual(self.ready(cached=True, refresh=True, fetch_works=False), (True, 1))
        self.assertEqual(self.ready(cached=False, refresh=False, fetch_works=True), (True, 1))
        self.assertEqual(self.ready(cached=False, refresh=False, fetch_works=False), (False, 1))

    def test_a_cached_kernel_counts_only_for_the_same_modules(self):
        gpio_sim = entry("gpio-sim")
        os.makedirs(self.kernel)
        for name, text in (("vmlinuz", "k"), ("wanted", "gpio-sim 9p 9pnet_virtio\n")):
            with open(os.path.join(self.kernel, name), "w") as f:
                f.write(text)
        self.assertTrue(machines.kernel_cached(self.kernel, gpio_sim.machine))
        other = dataclasses.replace(gpio_sim.machine, modules=("gpio-sim",))
        self.assertFalse(machines.kernel_cached(self.kernel, other))
        self.assertEqual(cache.kernel_folder(gpio_sim, self.folder.name), self.kernel)
        # One kernel in the cache for the machines that boot the same one.
        self.assertEqual(cache.kernel_folder(entry("units"), self.folder.name), self.kernel)
        fewer = dataclasses.replace(entry("units"), machine=other)
        self.assertEqual(cache.kernel_folder(fewer, self.folder.name),
                         os.path.join(self.folder.name, ".kernel", "units"))

    def test_only_the_entry_s_own_older_roots_are_stale(self):
        sid = entry("sid-amd64")
        for name in ("sid-amd64-0123456789", os.path.basename(cache.root_path(sid)),
                     "sid-amd64-extra-0123456789", "sid-amd64.lock"):
            os.mkdir(os.path.join(self.folder.name, name))
        self.assertEqual(cache.stale_roots(sid, self.folder.name),
                         [os.path.join(self.folder.name, "sid-amd64-0123456789")])
        # An entry named like the start of another's name leaves its roots.
        shorter = dataclasses.replace(sid, name="sid")
        self.assertEqual(cache.stale_roots(shorter, self.folder.name), [])

    def test_a_second_run_waits_for_the_lock(self):
        path = os.path.join(self.folder.name, "x.lock")
        first, second = cache.Lock(path), cache.Lock(path)
        self.assertTrue(first.acquire())
        self.assertFalse(second.acquire(wait=False))
        first.release()
        self.assertTrue(second.acquire(wait=False))
        second.release()

    def test_a_root_made_before_its_check_has_its_log_folder_made(self):
        # tools/envcheck --prepare in a fresh checkout: no folder for the root's log yet.
        out = os.path.join(self.folder.name, "out", "sid-amd64")
        with mock.patch.dict(os.environ, {"TARGET_CHECK_CACHE": self.folder.name}), \
                mock.patch.object(roots.subprocess, "call", return_value=1), \
                mock.patch.object(roots, "log"), mock.patch.object(roots.sys, "stderr"):
            self.assertEqual(roots.prepare_root(entry("sid-amd64"), out), "failed")
        self.assertTrue(os.path.isfile(os.path.join(out, "debootstrap.log")))

    def test_a_tree_with_a_mount_below_is_kept(self):
        tree = os.path.join(self.folder.name, "root")
        os.makedirs(os.path.join(tree, "proc"))
        mounts = os.path.join(self.folder.name, "mounts")
        with open(mounts, "w") as f:
            f.write("proc %s/proc proc rw 0 0\n" % tree)
        self.assertTrue(cache.mounted_below(tree, mounts))
        self.assertFalse(cache.mounted_below(tree + "2", mounts))


class Kernel(unittest.TestCase):
    def test_modules_load_after_what_they_need(self):
        needs = {"gpio-sim": ["configfs"], "configfs": None, "9p": ["9pnet", "netfs"], "9pnet": [],
                 "netfs": [], "9pnet_virtio": ["9pnet", "virtio_ring"]}
        order = machines.load_order(["gpio-sim", "9p", "9pnet_virtio"], needs.get)
        self.assertEqual(sorted(order), ["9p", "9pnet", "9pnet_virtio", "gpio-sim", "netfs"])
        for module, wanted in needs.items():
            for need in wanted or []:
                if need in order:
                    self.assertLess(order.index(need), order.index(module), (need, module))

    def test_the_newest_image_of_the_flavour_and_its_parts(self):
        fake = mock.Mock()
        fake.depends.side_effect = lambda name: {
            "linux-image-amd64": ["linux-image-6.17.8+deb14-amd64"],
            "linux-image-6.17.8+deb14-amd64": ["kmod", "linux-binary-6.17.8+deb14-amd64",
                                               "linux-modules-6.17.8+deb14-amd64", "initramfs-tools"],
        }[name]
        self.assertEqual(apt.kernel_packages(fake, "linux-image-amd64"), [
            "linux-image-6.17.8+deb14-amd64", "linux-binary-6.17.8+deb14-amd64",
            "linux-modules-6.17.8+deb14-amd64"])
        fake.depends.side_effect = lambda name: ["linux-image-6.1.0-9-armmp"]
        self.assertEqual(apt.kernel_packages(fake, "linux-image-amd64"), [])

    def test_private_apt_never_reads_this_machine_s_sources(self):
        options = apt.PrivateApt("/s", "trixie", "arm64", "http://m").options()
        pairs = dict(o.split("=", 1) for o in options if "=" in o)
        self.assertEqual(pairs["Dir::Etc::SourceList"], "/s/sources.list")
        self.assertEqual(pairs["Dir::Etc::SourceParts"], "/dev/null")
        self.assertEqual(pairs["Dir::State::status"], "/s/status")
        self.assertEqual(pairs["APT::Architecture"], "arm64")
        self.assertEqual(pairs["Acquire::Check-Valid-Until"], "false")


class Modules(unittest.TestCase):
    """The kernel package's modules as the guest's init loads them."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.tree = os.path.join(self.folder.name, "tree", "usr", "lib", "modules", "7.2", "kernel")
        os.makedirs(os.path.join(self.tree, "fs"))
        os.makedirs(os.path.join(self.tree, "net"))

    def module(self, path, depends, opener=lzma.open, suffix=".ko.xz"):
        info = b"\0".join([b"license=GPL", b"depends=" + depends.encode(), b"name=x"])
        with opener(os.path.join(self.tree, path + suffix), "wb") as f:
            f.write(b"\x7fELF" + b"\0" * 16 + info + b"\0")

    def test_gathered_with_what_they_need_in_load_order(self):
        self.module("fs/9p", "9pnet,netfs")
        self.module("net/9pnet", "")
        self.module("fs/netfs", "", gzip.open, ".ko.gz")
        self.module("net/9pnet_virtio", "9pnet")
        kernel = os.path.join(self.folder.name, "kernel")
        with mock.patch.object(machines, "log"):
            # configfs is not in the package: built in.
            self.module("gpio-sim", "configfs")
            machines.gather_modules(os.path.join(self.folder.name, "tree"), kernel, ("gpio-sim", "9p", "9pnet_virtio"))
        with open(os.path.join(kernel, "modules.order")) as f:
            order = f.read().split()
        self.assertEqual(sorted(order), ["9p", "9pnet", "9pnet_virtio", "gpio-sim", "netfs"])
        self.assertLess(order.index("9pnet"), order.index("9p"))
        self.assertLess(order.index("netfs"), order.index("9p"))
        self.assertLess(order.index("9pnet"), order.index("9pnet_virtio"))
        # Decompressed, so that busybox's insmod loads them.
        with open(os.path.join(kernel, "modules", "netfs.ko"), "rb") as f:
            self.assertTrue(f.read().startswith(b"\x7fELF"))

    def files(self, **texts):
        for name, text in texts.items():
            with open(os.path.join(self.folder.name, name), "w") as f:
                f.write(text)
        return [os.path.join(self.folder.name, name) for name in texts]

    def gathered(self):
        self.module("fs/9p", "9pnet")
        self.module("net/9pnet", "")
        kernel = os.path.join(self.folder.name, "kernel")
        with mock.patch.object(machines, "log"):
            machines.gather_modules(os.path.join(self.folder.name, "tree"), kernel, ("9p",))
        return kernel

    def test_the_initramfs_holds_busybox_the_init_and_the_modules_to_load(self):
        kernel = self.gathered()
        # Left over from a fetch for other modules: not what the init loads.
        with open(os.path.join(kernel, "modules", "stray.ko"), "wb") as f:
            f.write(b"\x7fELF")
        busybox, init = self.files(busybox="static busybox", init="#!/bin/busybox sh\n")
        entries = read_cpio(initramfs.with_modules(busybox, init, kernel).archive())
        self.assertEqual(list(entries), ["bin", "bin/busybox", "dev", "init", "modules", "modules.order",
                                         "modules/9p.ko", "modules/9pnet.ko", "proc", "sys"])
        self.assertEqual(entries["modules.order"][1], b"9pnet\n9p\n")
        self.assertTrue(entries["modules/9p.ko"][1].startswith(b"\x7fELF"))
        for path, body in (("bin/busybox", b"static busybox"), ("init", b"#!/bin/busybox sh\n")):
            self.assertEqual((entries[path][0], entries[path][1]), (stat.S_IFREG | 0o755, body))
        for folder in ("bin", "dev", "modules", "proc", "sys"):
            self.assertTrue(stat.S_ISDIR(entries[folder][0]), folder)
        # A module the order names but the cache lost fails here, not in the
        # guest's insmod.
        os.unlink(os.path.join(kernel, "modules", "9pnet.ko"))
        with self.assertRaises(FileNotFoundError):
            initramfs.with_modules(busybox, init, kernel)

    def test_each_machine_s_initramfs_is_named_by_its_content_and_kept_a_day(self):
        kernel = self.gathered()
        top = os.path.join(self.folder.name, "top")
        for init in (entry("gpio-sim").machine.init, entry("units").machine.init):
            os.makedirs(os.path.dirname(os.path.join(top, init)), exist_ok=True)
            with open(os.path.join(top, init), "w") as f:
                f.write(init)
        busybox, = self.files(busybox="static busybox")
        base = os.path.dirname(kernel)
        old, recent = self.files(**{"initramfs-0123456789abcdef.cpio.gz": "",
                                    "initramfs-units-0123456789abcdef.cpio.gz": ""})
        os.utime(old, (time.time() - 2 * 86400,) * 2)
        with mock.patch.object(machines, "static_busybox", return_value=busybox):
            gpio_sim = machines.initramfs(entry("gpio-sim"), kernel, top)
            os.utime(gpio_sim, (1, 1))
            units_image = machines.initramfs(entry("units"), kernel, top)
            self.assertEqual(machines.initramfs(entry("gpio-sim"), kernel, top), gpio_sim)
        self.assertRegex(os.path.basename(gpio_sim), r"^initramfs-[0-9a-f]{16}\.cpio\.gz$")
        self.assertRegex(os.path.basename(units_image), r"^initramfs-units-[0-9a-f]{16}\.cpio\.gz$")
        for image, machine in ((gpio_sim, entry("gpio-sim").machine), (units_image, entry("units").machine)):
            with open(image, "rb") as f:
                self.assertEqual(read_cpio(f.read())["init"][1], machine.init.encode())
        # Taken again, an image is used: another checkout may be booting it.
        self.assertGreater(os.path.getmtime(gpio_sim), time.time() - 60)
        self.assertEqual(sorted(os.listdir(base)), sorted([
            "kernel", os.path.basename(gpio_sim), os.path.basename(units_image), os.path.basename(recent),
            "busybox", "top", "tree"]))

    def test_dashes_and_underscores_name_the_same_module(self):
        self.module("gpio_sim", "")
        found = machines.module_file(os.path.join(self.folder.name, "tree"), "gpio-sim")
        self.assertTrue(found.endswith("/gpio_sim.ko.xz"))
        self.assertIsNone(machines.module_file(os.path.join(self.folder.name, "tree"), "gpio-simx"))


class Machine(unittest.TestCase):
    """The host's side of a boot, with a stand-in for QEMU that plays the
    guest's init: reads its command line, writes the answers."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.answers = os.path.join(self.folder.name, "answers")
        os.makedirs(self.answers)
        self.qemu = os.path.join(self.folder.name, "qemu")
        self.gpio_sim = entry("gpio-sim")

    def boot(self, guest):
        with open(self.qemu, "w") as f:
            f.write("#!/bin/sh\n" + guest)
        os.chmod(self.qemu, 0o755)
        fake = dataclasses.replace(self.gpio_sim, machine=dataclasses.replace(self.gpio_sim.machine, qemu=self.qemu))
        with mock.patch.object(sys, "stderr", new=open(os.devnull, "w")) as quiet:
            self.addCleanup(quiet.close)
            return machines.boot(fake, "/k", "/k/i.gz", "/top", "/product", self.answers)

    # The out= word of the command line, as the init finds it.
    OUT = 'for w in "$@"; do case $w in *kernel_check.out=*) out=${w##*kernel_check.out=}; out=${out%% *};; esac; done\n'

    def test_the_answers_come_back(self):
        why = self.boot(self.OUT + 'echo "{}" >"$out/kernel.json"; echo 0 >"$out/status"; echo booted\n')
        self.assertEqual(why, "")
        self.assertTrue(os.path.exists(os.path.join(self.answers, "kernel.json")))
        with open(os.path.join(self.answers, "console.log")) as f:
            self.assertIn("booted", f.read())

    def test_a_guest_that_fails_or_says_nothing_fails_the_check(self):
        self.assertIn("status: 125", self.boot(self.OUT + 'echo 125 >"$out/status"\n'))
        self.assertIn("status: none", self.boot("exit 0\n"))
        # A status of 0 without answers is no pass either.
        self.assertIn("did not run to their end", self.boot(self.OUT + 'echo 0 >"$out/status"\n'))

    def test_the_machine_s_command_line(self):
        argv = machines.qemu_command(self.gpio_sim, "/k", "/k/i.gz", ["kernel_check.out=/o"])
        self.assertEqual(argv[:3], ["qemu-system-x86_64", "-M", "pc"])
        self.assertEqual(argv[argv.index("-kernel") + 1], "/k/vmlinuz")
        self.assertEqual(argv[argv.index("-append") + 1],
                         "console=ttyS0 quiet panic=-1 panic_on_oops=1 softlockup_panic=1 kernel_check.out=/o")
        self.assertNotIn("-dtb", argv)
        self.assertIn("-no-reboot", argv)


class Source(unittest.TestCase):
    """The tree copied into a root: as the developer has it."""

    def test_tracked_and_new_files_but_not_ignored_or_deleted_ones(self):
        with tempfile.TemporaryDirectory() as repo, tempfile.TemporaryDirectory() as dest:
            git = lambda *args: subprocess.run(["git", "-C", repo] + list(args), check=True,  # noqa: E731
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            git("init", "-q")
            for name, text in ((".gitignore", "build/\n"), ("kept", "1"), ("gone", "2")):
                with open(os.path.join(repo, name), "w") as f:
                    f.write(text)
            git("add", ".")
            git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "t")
            os.unlink(os.path.join(repo, "gone"))
            os.makedirs(os.path.join(repo, "build"))
            for name in ("new", "build/product"):
                with open(os.path.join(repo, name), "w") as f:
                    f.write("3")
            with open(os.path.join(repo, "kept"), "w") as f:
                f.write("edited")
            roots.copy_source(repo, os.path.join(dest, "src"))
            self.assertEqual(sorted(os.listdir(os.path.join(dest, "src"))), [".gitignore", "kept", "new"])
            with open(os.path.join(dest, "src", "kept")) as f:
                self.assertEqual(f.read(), "edited")
            roots.copy_source(repo, os.path.join(dest, "head"), head_only=True)
            self.assertEqual(sorted(os.listdir(os.path.join(dest, "head"))), [".gitignore", "gone", "kept"])


class DebianPackage(unittest.TestCase):
    def test_only_the_compiler_is_purged_before_the_install(self):
        purged = [p for p in ("gcc", "g++", "gcc-14", "g++-12", "cpp-14", "clang-19", "make", "cmake",
                              "build-essential", "dpkg-dev") if debian.COMPILERS.match(p)]
        self.assertEqual(len(purged), 10)
        # What the system itself or python3 needs stays.
        for kept in ("gcc-14-base", "libgcc-s1", "cmake-data", "libstdc++6", "cpp-14-x86-64-linux-gnu",
                     "makedev", "dpkg"):
            self.assertIsNone(debian.COMPILERS.match(kept), kept)

    def test_the_unmet_build_dependencies_are_named_for_apt(self):
        self.assertEqual(debian.unmet_names(
            "dpkg-checkbuilddeps: error: Unmet build dependencies: python3-sphinx "
            "debhelper-compat (= 13) python3-gpiozero [!s390x] <!nocheck> libfoo-dev:native | libbar-dev\n"),
            ["python3-sphinx", "debhelper-compat", "python3-gpiozero", "libfoo-dev"])
        # Debian 13's dpkg says it in lower case.
        self.assertEqual(debian.unmet_names("dpkg-checkbuilddeps: error: unmet build dependencies: "
                                            "python3-gpiozero python3-sphinx\n"),
                         ["python3-gpiozero", "python3-sphinx"])
        self.assertEqual(debian.unmet_names(""), [])

    def test_a_purge_may_leave_shared_folders_and_their_links_only(self):
        with tempfile.TemporaryDirectory() as top:
            usr_lib = os.path.join(top, "usr", "lib", "systemd", "system")
            os.makedirs(usr_lib)
            open(os.path.join(usr_lib, "other.service"), "w").close()
            os.symlink(os.path.join("usr", "lib"), os.path.join(top, "lib"))
            listed = [os.path.join(top, "lib"), os.path.join(top, "lib", "systemd", "system"),
                      os.path.join(top, "lib", "systemd", "system", "camera-led-off.service")]
            check = debian.Check("install")
            with mock.patch.object(debian, "installed", return_value=False):
                debian.check_purged(check, listed)
                open(os.path.join(usr_lib, "camera-led-off.service"), "w").close()
                with self.assertRaisesRegex(debian.Failed, "camera-led-off.service"):
                    debian.check_purged(check, listed)

    def test_the_copy_leaves_out_what_builds_leave_behind(self):
        top = debian.TOP
        self.assertEqual(debian.ignored(top, ["build", "build-kernel-check", "dist", ".git", "tools", "setup.py"]),
                         {"build", "build-kernel-check", "dist", ".git"})
        self.assertEqual(debian.ignored(os.path.join(top, "debian"),
                                        ["files", "tmp", "python3-tallowick", "rules", "x.substvars", "control"]),
                         {"files", "tmp", "python3-tallowick", "x.substvars"})
        # Elsewhere such names are the tree's own.
        self.assertEqual(debian.ignored(os.path.join(top, "tests"), ["build", "files", "__pycache__", "a.pyc"]),
                         {"__pycache__", "a.pyc"})


if __name__ == "__main__":
    unittest.main()
