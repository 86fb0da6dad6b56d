"""tools/envcheck/units.py, the boot units under systemd in a virtual
machine (the table's units entry), on this side of the machine: it says
SKIPPED where it cannot run,
rebuilds the package only for a change that can reach it, and fails on any
failed check or a missing answer; and its guest reads the kernel's listing
and trace as the kernel writes them. Python 3 only."""

import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "envcheck"))
sys.path.insert(0, TOOLS)
from envcheck import machines, table, units  # noqa: E402
import units_guest  # noqa: E402

# gpio-sim's listing and the gpio trace as Debian's 7.2 kernel writes them.
LISTING = """gpiochip0: 54 GPIOs, parent: platform/gpio-sim.0, pinctrl-bcm2835, can sleep:
 gpio-4   (<unused>) input,pull-down
 gpio-40  (tallowick-indicator) output-high,pull-down
"""
TRACE = """# tracer: nop
         python3-126     [000] .....     8.072338: gpio_value: 552 set 1
         python3-126     [000] .....     8.072993: gpio_direction: 552 out (0)
         python3-131     [000] .....    17.986826: gpio_value: 552 get 1
         python3-131     [000] .....    17.986900: gpio_value: 518 set 1
         python3-130     [000] .....    18.798664: gpio_value: 552 set 0
"""


class Guest(unittest.TestCase):
    def test_the_lines_holder_and_direction_and_a_free_line(self):
        self.assertEqual(units_guest.holder_and_direction(LISTING, 40), ("tallowick-indicator", "output"))
        # gpio-4 is not line 40 of another width.
        self.assertEqual(units_guest.holder_and_direction(LISTING, 4), (None, "input"))
        self.assertEqual(units_guest.holder_and_direction(LISTING, 7), (None, "unlisted"))

    def test_levels_set_on_the_line_in_order_without_reads_or_other_lines(self):
        self.assertEqual(units_guest.levels_set(TRACE, 552), [1, 0])
        self.assertEqual(units_guest.levels_set(TRACE, 518), [1])


class Host(unittest.TestCase):
    def judged(self, result):
        # The report keeps systemd's lines beside the cache; a test's go to a
        # folder of its own, which a fresh root or machine has no cache for.
        out = io.StringIO()
        with tempfile.TemporaryDirectory() as folder:
            with contextlib.redirect_stdout(out):
                status = units.report(result, folder)
        return status, out.getvalue()

    def test_any_failed_check_a_missing_one_or_an_early_end_fails(self):
        passed = {"name": "a", "ok": True, "expected": 0, "got": 0}
        failed = {"name": "b", "ok": False, "expected": [0], "got": []}
        self.assertEqual(self.judged({"checks": [passed]})[0], 0)
        status, out = self.judged({"checks": [passed, failed]})
        self.assertEqual(status, 1)
        self.assertIn("FAILED  b\n    expected: [0]\n    got:      []", out)
        self.assertEqual(self.judged({"checks": []})[0], 1)
        self.assertEqual(self.judged({"checks": [passed], "error": "Traceback"})[0], 1)
        # The counts of the environments' summary: an early end or an
        # answer without checks is a failure of its own.
        self.assertEqual(units.tally({"checks": [passed, passed, failed]}), (2, 1))
        self.assertEqual(units.tally({"checks": [passed], "error": "Traceback"}), (1, 1))
        self.assertEqual(units.tally({"checks": []}), (0, 1))

    def test_where_it_cannot_run_one_skipped_line_and_success(self):
        with mock.patch.object(machines.os, "geteuid", return_value=1000):
            result = machines.check(table.by_name("units"), "/top")
        self.assertTrue(result.ok)
        self.assertEqual(result.line(), "units            SKIPPED (needs root); 0 passed, 0 failed")

    def test_the_guest_s_init_mounts_the_root_the_host_shares(self):
        with tempfile.TemporaryDirectory() as folder, mock.patch.object(units.subprocess, "run") as run:
            units.boot(table.by_name("units"), "/k", "/merged", "/k/i.gz", os.path.join(folder, "console"))
        argv = run.call_args[0][0]
        self.assertEqual(argv[:3], ["timeout", str(units.BOOT_TIMEOUT), "qemu-system-x86_64"])
        self.assertEqual(argv[argv.index("-append") + 1], "console=ttyS0 panic=-1 quiet systemd.show_status=0 "
                                                           "systemd.journald.forward_to_console=0")
        shared = [argv[i + 1] for i, word in enumerate(argv) if word == "-virtfs"]
        self.assertEqual(len(shared), 1)
        tag = dict(w.partition("=")[::2] for w in shared[0].split(",")[1:])
        # Writable: the host keeps a throw-away layer under it.
        self.assertEqual((tag["path"], tag.get("readonly")), ("/merged", None))
        with open(os.path.join(TOOLS, "..", table.by_name("units").machine.init)) as f:
            self.assertIn(" %s /newroot" % tag["mount_tag"], f.read())

    def test_only_a_change_that_can_reach_the_package_builds_it_again(self):
        with tempfile.TemporaryDirectory() as top:
            names = ["tallowick/camera.py", "tests/python/test_camera.py", "tools/test", "tools/deb-check",
                     "tools/envcheck/debian.py", "tools/envcheck/units.py"]
            for name in names:
                os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
                with open(os.path.join(top, name), "w") as f:
                    f.write("first\n")
            with mock.patch.object(units, "TOP", top):
                first = units.tree_key(names)
                changed = {}
                for name in names:
                    with open(os.path.join(top, name), "w") as f:
                        f.write("second\n")
                    changed[name] = units.tree_key(names) != first
                    with open(os.path.join(top, name), "w") as f:
                        f.write("first\n")
        self.assertEqual(changed, {"tallowick/camera.py": True, "tests/python/test_camera.py": False,
                                   "tools/test": False, "tools/deb-check": True,
                                   "tools/envcheck/debian.py": True, "tools/envcheck/units.py": False})


if __name__ == "__main__":
    unittest.main()
