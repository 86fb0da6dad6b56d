"""Tests of the Raspberry Pi machines' own logic (tools/envcheck/pimachines.py
and the guest's runner pi_guest.py): the device tree edits, which shared
rows each machine runs, the comparison, the initramfs archive, and how the
answers leave the guest. Nothing here boots."""

import contextlib
import gzip
import io
import os
import stat
import struct
import sys
import tempfile
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from envcheck import pi_guest, pimachines, roots, table  # noqa: E402
import kernel_scenarios  # noqa: E402


def edits_of(name, phandle=6):
    return pimachines.dtb_edits(pimachines.PIS[name], phandle)


class DeviceTree(unittest.TestCase):
    def test_the_revision_goes_where_the_firmware_puts_it_in_hex(self):
        for name, revision in (("raspi2b", "a01041"), ("raspi3b", "a02082"), ("raspi0", "9000c1")):
            edits = edits_of(name)
            self.assertEqual(edits[:2], [["-c", "/system"], ["-t", "x", "/system", "linux,revision", revision]])

    def test_the_pi_2_gets_a_camera_regulator_on_line_41_of_the_gpio_controller(self):
        edits = edits_of("raspi2b", phandle=0x1F)
        node = pimachines.REGULATOR_NODE
        self.assertIn(["-c", node], edits)
        self.assertIn(["-t", "s", node, "compatible", "regulator-fixed"], edits)
        self.assertIn(["-t", "s", node, "regulator-name", "cam1-reg"], edits)
        # Active high: an unused regulator leaves its line low, as the other
        # sides' boards hold it.
        self.assertIn([node, "enable-active-high"], edits)
        self.assertEqual(edits[-1], ["-t", "x", node, "gpio", "1f", "29", "0"])
        self.assertLess(edits.index(["-c", node]), edits.index([node, "enable-active-high"]))

    def test_the_zero_w_loses_its_bluetooth_and_gets_no_regulator_its_kernel_could_not_probe(self):
        edits = edits_of("raspi0", phandle=0x1F)
        self.assertIn(["-r", "/soc/serial@7e201000/bluetooth"], edits)
        self.assertFalse([e for e in edits if pimachines.REGULATOR_NODE in e])

    def test_the_pi_3_loses_the_bluetooth_child_of_its_uart_and_gets_no_regulator(self):
        edits = edits_of("raspi3b")
        self.assertIn(["-r", "/soc/serial@7e201000/bluetooth"], edits)
        self.assertFalse([e for e in edits if pimachines.REGULATOR_NODE in e])
        self.assertFalse([e for e in edits_of("raspi2b") if e[0] == "-r"])


class Machines(unittest.TestCase):
    def test_every_pi_machine_of_the_table_has_its_board_and_back(self):
        entries = [e for e in table.machines() if e.machine.userland == table.INITRAMFS]
        self.assertEqual(sorted(e.name for e in entries), sorted(pimachines.PIS))
        for entry in entries:
            pi = pimachines.PIS[entry.name]
            # The rows compared must be of the board the device tree says.
            self.assertEqual(kernel_scenarios.BOARDS[pi.board].revision, pi.revision, entry.name)
            self.assertIn(pi.userland_root, [e.name for e in table.roots()])
            self.assertEqual(table.by_name(pi.userland_root).arch, entry.machine.kernel_arch)
            self.assertEqual(entry.machine.qemu_from, table.QEMU_ROOT.name)

    def test_persist_is_on_the_command_line_exactly_where_the_rows_expect_it(self):
        for entry in table.machines():
            if entry.name in pimachines.PIS:
                on = "pinctrl_bcm2835.persist_gpio_outputs=1" in entry.machine.append
                self.assertEqual(on, pimachines.PIS[entry.name].persist == "Y", entry.name)


    def test_the_zero_w_boots_debian_12s_armel_kernel_without_the_power_driver(self):
        machine = table.by_name("raspi0").machine
        self.assertEqual((machine.board, machine.kernel_suite, machine.kernel_arch, machine.kernel_package),
                         ("raspi0", "bookworm", "armel", "linux-image-rpi"))
        self.assertIn("initcall_blacklist=bcm2835_power_driver_init", machine.append)
        # Its only tick is the SoC's timer, which must not run ahead of it.
        self.assertEqual(machine.qemu_args[:1], ("-icount",))
        self.assertIsNone(pimachines.PIS["raspi0"].persist)
        root = table.by_name(pimachines.PIS["raspi0"].userland_root)
        self.assertEqual((root.suite, root.arch), ("bookworm", "armel"))
        # Nothing checks it: it is made by the machine that needs it.
        self.assertTrue(root.helper)

    def test_every_processor_of_a_pi_machine_can_be_emulated_and_copied(self):
        for entry in table.machines():
            if entry.name in pimachines.PIS:
                arch = entry.machine.kernel_arch
                self.assertIn(arch, pimachines.TRIPLETS, entry.name)
                self.assertIn(arch, roots.QEMU_NAME, entry.name)
                self.assertIn(arch, roots.EXIT42, entry.name)
                self.assertIn(arch, pimachines.CPUS, entry.name)
        # The Zero's own ARMv6 core, on which an armhf build would fault.
        self.assertEqual(pimachines.CPUS["armel"], "arm1176")


class UserlandRoot(unittest.TestCase):
    def test_a_helper_root_is_made_here_and_a_target_checks_root_never(self):
        made = []

        class Lock(object):
            def release(self):
                made.append("released")

        with tempfile.TemporaryDirectory() as cache_dir, \
                unittest.mock.patch.object(pimachines.roots, "prepare_host", return_value=(True, "")), \
                unittest.mock.patch.object(pimachines.roots, "ensure_root",
                                           side_effect=lambda e, out: made.append(e.name) or Lock()):
            path = pimachines.target_root(cache_dir, "bookworm-armel", cache_dir)
            self.assertEqual(made, ["bookworm-armel", "released"])
            self.assertEqual(path, pimachines.cache.root_path(table.by_name("bookworm-armel"), cache_dir))
            with self.assertRaises(pimachines.Skipped):
                pimachines.target_root(cache_dir, "trixie-armhf", cache_dir)
            self.assertEqual(made, ["bookworm-armel", "released"])

    def test_a_helper_root_that_cannot_be_made_skips_the_machine(self):
        with tempfile.TemporaryDirectory() as cache_dir:
            with unittest.mock.patch.object(pimachines.roots, "prepare_host", return_value=(False, "no binfmt")):
                with self.assertRaisesRegex(pimachines.Skipped, "no binfmt"):
                    pimachines.target_root(cache_dir, "bookworm-armel", cache_dir)
            with unittest.mock.patch.object(pimachines.roots, "prepare_host", return_value=(True, "")), \
                    unittest.mock.patch.object(pimachines.roots, "ensure_root", return_value=None):
                with self.assertRaisesRegex(pimachines.Skipped, "could not be made"):
                    pimachines.target_root(cache_dir, "bookworm-armel", cache_dir)


class Rows(unittest.TestCase):
    def names(self, machine):
        return [r.name for r in pimachines.rows_for(pimachines.PIS[machine])]

    def test_each_boot_runs_its_boards_rows_of_its_persist_setting(self):
        persist = self.names("raspi2b-persist")
        plain = self.names("raspi2b")
        self.assertIn("2b on", persist)
        self.assertIn("2b on --hold", persist)
        self.assertIn("2b on, kernel without the persist parameter", plain)
        self.assertIn("2b on, user without access to the chip", plain)
        self.assertFalse(set(persist) & set(plain))
        for name in persist + plain:
            self.assertTrue(name.startswith("2b "), name)

    def test_the_zero_w_runs_every_kind_of_row_of_a_kernel_without_the_parameter(self):
        rows = pimachines.rows_for(pimachines.PIS["raspi0"])
        self.assertTrue(all(r.board_name == "zero-w" and r.persist is None for r in rows))
        kinds = set()
        for row in rows:
            kinds.add(" ".join(row.command) if row.command else row.python)
            kinds.update(k for k, on in (("held", row.holds), ("no access", row.unprivileged)) if on)
        self.assertLessEqual({"where", "on", "off", "toggle", "state", "camera_switches", "camera_reads_only",
                              "on --hold", "held", "no access"}, kinds)
        # Its kernel has no regulators: no camera's power to follow.
        self.assertFalse([r.name for r in rows if r.regulators])

    def test_a_row_with_a_cameras_power_needs_a_kernel_with_regulators(self):
        rows = [kernel_scenarios.Scenario("powered", "zero-w", ["indicate"], regulators={"cam1-reg": "enabled"},
                                          until_held=True, persist=None),
                kernel_scenarios.Scenario("plain", "zero-w", ["on"], persist=None)]
        self.assertEqual([r.name for r in pimachines.rows_for(pimachines.PIS["raspi0"], rows)], ["plain"])
        with_regulators = pimachines.Pi(0x9000C1, "bookworm-armel", "zero-w", persist=None)
        self.assertEqual([r.name for r in pimachines.rows_for(with_regulators, rows)], ["powered", "plain"])

    def test_the_regulators_line_is_held_in_its_name_where_the_kernel_has_none(self):
        self.assertEqual(pimachines.stand_ins(pimachines.PIS["raspi0"]), [[0, 44, "output-low", "cam1_regulator"]])
        # Where the kernel's own regulator holds it, nothing stands in.
        self.assertEqual(pimachines.stand_ins(pimachines.PIS["raspi2b"]), [])
        config = pimachines.guest_config(table.by_name("raspi0"), pimachines.PIS["raspi0"])
        self.assertEqual(config["raspi0"]["stand_ins"], [[0, 44, "output-low", "cam1_regulator"]])

    def test_both_boots_run_overlapping_runs_and_the_indicator_refusing_them(self):
        for machine in ("raspi2b", "raspi2b-persist"):
            rows = [r for r in pimachines.rows_for(pimachines.PIS[machine]) if r.burst is not None]
            self.assertIn(["on"], rows[0].burst[1], machine)
            self.assertIn(["indicate"], [r.holder for r in rows], machine)
        toggles = [r.name for r in pimachines.rows_for(pimachines.PIS["raspi2b-persist"])
                   if r.burst is not None and r.burst[1] == [["toggle"]]]
        self.assertEqual(toggles, ["2b toggle, many at once"])

    def test_where_the_expander_cannot_answer_only_where_is_asked(self):
        self.assertEqual(self.names("raspi3b"), ["3b-dt where"])

    def test_a_row_with_a_pull_is_left_out(self):
        pi = pimachines.PIS["raspi2b-persist"]
        rows = [kernel_scenarios.Scenario("pulled", "2b", ["state"], pulls={(0, 32): "up"}),
                kernel_scenarios.Scenario("plain", "2b", ["state"])]
        self.assertEqual([r.name for r in pimachines.rows_for(pi, rows)], ["plain"])


def answer(level=1, holder=None, stdout=""):
    return {"exit": 0, "stdout": stdout, "messages": [], "stderr": "", "records": [],
            "lines": {"after": {"chip 0 line 32": {"level": level, "direction": "output", "holder": holder}}}}


class Comparison(unittest.TestCase):
    def test_a_difference_names_the_row_what_and_both_answers(self):
        found, unread = pimachines.differences({"2b on": answer(level=0)}, {"2b on": answer(level=1)}, "gpio-sim")
        self.assertEqual(found, [("2b on", "level of chip 0 line 32 after", 1, 0)])
        self.assertEqual(unread, [])

    def test_a_level_the_machine_cannot_read_is_listed_not_compared(self):
        found, unread = pimachines.differences({"r": answer(level=pimachines.UNREADABLE)}, {"r": answer()}, "x")
        self.assertEqual(found, [])
        self.assertEqual(unread, [("r", "level of chip 0 line 32 after")])
        # Anything else of the same row still counts.
        found, _ = pimachines.differences({"r": answer(level=pimachines.UNREADABLE, stdout="a")},
                                          {"r": answer(stdout="b")}, "x")
        self.assertEqual([what for _, what, _, _ in found], ["standard output"])

    def test_only_the_revisions_source_is_settled_by_design(self):
        where = "board: Raspberry Pi 2 Model B, revision 0xa01041 (from %s)\n"
        mine = answer(stdout=where % "/proc/device-tree/system/linux,revision")
        found, _ = pimachines.differences({"r": mine}, {"r": answer(stdout=where % "/proc/cpuinfo")}, "x")
        self.assertEqual(found, [])
        found, _ = pimachines.differences({"r": mine}, {"r": answer(stdout=where.replace("a01041", "a01040")
                                                                    % "/proc/cpuinfo")}, "x")
        self.assertEqual([what for _, what, _, _ in found], ["standard output"])

    def burst(self, runs, statuses, level=1, switched=True, stdout=""):
        return dict(answer(level=level, stdout=stdout),
                    records=[["runs", runs], ["exit statuses", statuses], ["switched once", switched]])

    def test_a_burst_here_is_held_to_its_rows_rules_and_its_own_size(self):
        size = kernel_scenarios.PI_BURST
        row = kernel_scenarios.Scenario("r", "2b", burst=(size + 90, (["toggle"],)),
                                        emulator_only=("answer switched once", "level of "),
                                        uncompared=("standard output",),
                                        expect={"exit statuses": {"0": "all"}, "switched once": True})
        other = {"r": self.burst(size + 90, {"0": size + 90}, level=0, switched=False, stdout="x")}
        mine = {"r": self.burst(size, {"0": size})}
        # gpio-sim cannot show what is the emulator's alone, nor is a run's
        # output compared, nor the size: the shares are.
        found, _ = pimachines.differences(mine, other, "gpio-sim", [row])
        self.assertEqual(found, [])
        found, _ = pimachines.differences(mine, other, "emulator", [row])
        self.assertEqual(sorted(what for _, what, _, _ in found),
                         ["answer switched once", "level of chip 0 line 32 after"])
        # The machine's own answers must be what the row expects, and of
        # its own size.
        found, _ = pimachines.differences({"r": self.burst(size, {"0": size - 1, "1": 1}, switched=False)},
                                          other, "gpio-sim", [row])
        self.assertEqual(sorted(what for _, what, _, _ in found), [
            "answer exit statuses", 'answer exit statuses, expected {"0": "all"}',
            "answer switched once, expected true"])
        found, _ = pimachines.differences({"r": self.burst(size + 1, {"0": size + 1})}, other, "gpio-sim", [row])
        self.assertEqual(found, [("r", "answer runs, expected %d" % size, size + 90, size + 1)])

    def test_a_row_the_other_side_lacks_fails(self):
        found, _ = pimachines.differences({"r": answer()}, {}, "emulator")
        self.assertEqual(found, [("r", "run", "missing on emulator", "ran")])

    def test_the_verdict_counts_failed_checks_and_rows_that_did_not_run(self):
        pi = pimachines.PIS["raspi3b"]
        entry = table.by_name("raspi3b")
        answers = {"rows": {}, "checks": {pimachines.REVISION: [True, "a02082"],
                                          pimachines.REFUSAL: [False, "exit 0"]}}
        text, passed, failed = pimachines.verdict(entry, pi, answers, {"emulator": {}})
        self.assertEqual((passed, failed), (1, 3))
        self.assertIn("FAIL %s: did not run" % pimachines.EXPANDER, text)
        self.assertIn("FAIL 3b-dt where: did not run in the guest", text)


def read_cpio(data):
    """{path: (mode, data, rdev, mtime)} of a gzip'd newc archive, checking
    its alignment."""
    raw = gzip.decompress(data)
    entries, at = {}, 0
    while True:
        assert raw[at:at + 6] == b"070701", at
        fields = [int(raw[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        namesize, filesize = fields[11], fields[6]
        name = raw[at + 110:at + 110 + namesize - 1].decode()
        at += 110 + namesize
        at += -at % 4
        body = raw[at:at + filesize]
        at += filesize
        at += -at % 4
        if name == "TRAILER!!!":
            return entries
        entries[name] = (fields[1], body, (fields[9], fields[10]), fields[5])


class Initramfs(unittest.TestCase):
    def test_nodes_links_files_and_their_times_survive_the_archive(self):
        tree = pimachines.Tree()
        tree.node("/dev/console", 5, 1)
        tree.link("/lib", "usr/lib")
        tree.file("/usr/bin/odd", b"12345", 0o755, mtime=1700000000)
        entries = read_cpio(tree.archive())
        mode, _, rdev, _ = entries["dev/console"]
        self.assertTrue(stat.S_ISCHR(mode))
        self.assertEqual(rdev, (5, 1))
        self.assertTrue(stat.S_ISLNK(entries["lib"][0]))
        self.assertEqual(entries["lib"][1], b"usr/lib")
        mode, body, _, mtime = entries["usr/bin/odd"]
        self.assertEqual((stat.S_IMODE(mode), body, mtime), (0o755, b"12345", 1700000000))
        # Parents before children, or the kernel cannot unpack them.
        names = list(entries)
        self.assertLess(names.index("usr"), names.index("usr/bin"))
        self.assertLess(names.index("usr/bin"), names.index("usr/bin/odd"))

    def test_a_copied_file_keeps_its_time_for_pythons_cached_bytecode(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x = 1\n")
            f.flush()
            os.utime(f.name, (1600000000, 1600000000))
            tree = pimachines.Tree()
            tree.copy(f.name, "/usr/lib/python3.13/m.py")
        self.assertEqual(read_cpio(tree.archive())["usr/lib/python3.13/m.py"][3], 1600000000)

    def test_links_of_a_root_resolve_inside_it(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(root + "/usr/lib/arm-linux-gnueabihf")
            open(root + "/usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3", "w").close()
            os.symlink("usr/lib", root + "/lib")
            os.symlink("arm-linux-gnueabihf/ld-linux-armhf.so.3", root + "/usr/lib/ld-linux-armhf.so.3")
            os.symlink("/usr/lib/ld-linux-armhf.so.3", root + "/usr/lib/absolute")
            self.assertEqual(pimachines.inside(root, "/lib/ld-linux-armhf.so.3"),
                             "/usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3")
            # An absolute link means the root's /usr, never this machine's.
            self.assertEqual(pimachines.inside(root, "/usr/lib/absolute"),
                             "/usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3")


class ProductKey(unittest.TestCase):
    def test_content_and_root_make_the_key_not_the_files_times(self):
        names = ["README.md", "setup.py"]
        key = pimachines.source_key(names, "/c/trixie-armhf-1")
        self.assertEqual(pimachines.source_key(names, "/c/trixie-armhf-1"), key)
        self.assertNotEqual(pimachines.source_key(names, "/c/trixie-armhf-2"), key)
        self.assertNotEqual(pimachines.source_key(names[:1], "/c/trixie-armhf-1"), key)
        with tempfile.TemporaryDirectory() as top:
            for content, stamp in ((b"a", 1), (b"a", 2), (b"b", 1)):
                with open(os.path.join(top, "f"), "wb") as f:
                    f.write(content)
                os.utime(os.path.join(top, "f"), (stamp, stamp))
                with unittest.mock.patch.object(pimachines, "TOP", top):
                    key = pimachines.source_key(["f"], "/r")
                if stamp == 1 and content == b"a":
                    first = key
                elif content == b"a":
                    self.assertEqual(key, first)
                else:
                    self.assertNotEqual(key, first)


class Guest(unittest.TestCase):
    def test_the_answers_come_back_through_a_noisy_console(self):
        answers = {"rows": {"2b on": answer()}, "checks": {"x": [True, "seen"]}, "chips": {}}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            pi_guest.emit(answers)
        console = "[   40.6] Run /init\n" + out.getvalue() + "[   80.1] random: crng init done\n=====PI-CHECK-DONE 0=====\n"
        self.assertEqual(pimachines.answers_of(console), answers)
        self.assertIsNone(pimachines.answers_of(console.replace(pi_guest.END, "")))

    def test_a_pin_is_judged_by_its_function_and_level(self):
        text = ("pin 31 (gpio31) 0:? function gpio_in in lo; irq 0 (none)\n"
                "pin 32 (gpio32) 0:? function gpio_out in hi; irq 0 (none)\n"
                "pin 33 (gpio33) 0:? function alt3 in lo; irq 0 (none)\n")
        pins = {int(m.group(1)): (m.group(2), m.group(3)) for m in pi_guest.PINS.finditer(text)}
        self.assertEqual(pins, {31: ("gpio_in", "lo"), 32: ("gpio_out", "hi"), 33: ("alt3", "lo")})
        self.assertEqual([pi_guest.direction_of(f) for f, _ in pins.values()], ["input", "output", "alt3"])

    def test_regulators_are_set_only_where_the_kernel_has_them(self):
        with tempfile.TemporaryDirectory() as top:
            with unittest.mock.patch.object(pi_guest, "REGULATOR_CLASS", os.path.join(top, "none")):
                pi_guest.set_regulators({})
                with self.assertRaisesRegex(RuntimeError, "no regulators to set: cam1-reg"):
                    pi_guest.set_regulators({"cam1-reg": "enabled"})
            self.assertEqual(os.listdir(top), [])

    def test_a_held_line_request_names_its_consumer_and_asks_for_an_input(self):
        captured = {}

        def ioctl(fd, request, buffer, mutate):
            captured["request"] = request
            captured["buffer"] = bytes(buffer)
            struct.pack_into("=i", buffer, pi_guest.LINE_REQUEST_SIZE - 4, 42)

        with tempfile.NamedTemporaryFile() as chip:
            with unittest.mock.patch.object(pi_guest.fcntl, "ioctl", ioctl):
                fd = pi_guest.hold_line(chip.name, 32, "cam_led_hog")
        buffer = captured["buffer"]
        self.assertEqual(fd, 42)
        self.assertEqual(captured["request"], pi_guest.GPIO_V2_GET_LINE_IOCTL)
        self.assertEqual(struct.unpack_from("=I", buffer, 0)[0], 32)
        self.assertEqual(buffer[256:256 + 12], b"cam_led_hog\0")
        self.assertEqual(struct.unpack_from("=Q", buffer, 288)[0], pi_guest.FLAG_INPUT)
        self.assertEqual(struct.unpack_from("=I", buffer, 288 + 272)[0], 1)

    def test_bench_rounds_turn_their_order_after_a_warm_up_not_kept(self):
        calls = []

        def measure(name):
            calls.append(name)
            return len(calls)

        with unittest.mock.patch.object(pi_guest, "MIN_ROUNDS", 3):
            samples = pi_guest.rounds([("a", "a"), ("b", "b"), ("c", "c")], measure, 0)
        self.assertEqual("".join(calls), "abc" "abc" "bca" "cab")
        self.assertEqual(samples, {"a": [4, 9, 11], "b": [5, 7, 12], "c": [6, 8, 10]})

    def test_bench_ratios_pair_each_round_and_take_its_floor_off(self):
        samples = {"over": [30.0, 12.0, 100.0], "under": [10.0, 6.0, 10.0], "floor": [0.0, 2.0, 0.0]}
        # Rounds: 3, 2.5 and 10; the fastest, floors' least taken off: 12 / 6.
        self.assertEqual(pi_guest.ratios(samples, "over", "under", "floor"), [2.5, 3.0, 10.0, 2.0])
        self.assertEqual(pi_guest.ratios(samples, "over", "under")[:3], [2.0, 3.0, 10.0])

    def test_a_timed_process_that_fails_says_how_and_what_it_wrote(self):
        with self.assertRaisesRegex(RuntimeError, "status 768: boom"):
            pi_guest.run_time(([sys.executable, "-c", "import sys; sys.stderr.write('boom'); sys.exit(3)"], {}))
        wall, cpu = pi_guest.run_time(([sys.executable, "-c", "pass"], dict(os.environ)))
        self.assertGreater(wall, 0)
        self.assertGreaterEqual(wall * 2, cpu)


if __name__ == "__main__":
    unittest.main()
