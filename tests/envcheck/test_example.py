"""Tests of the main job's own judgement (tools/example): whether the
machine is a Pi, what of a command's output the user is shown apart from
the emulator's trace, the indicator's level read from that trace, and the
cleanup that must leave no indicator and no temporary folder behind.
Nothing here builds; the whole job runs in the target check's bare-Pi step."""

import importlib.machinery
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "example")
_loader = importlib.machinery.SourceFileLoader("tools_example", PATH)
example = importlib.util.module_from_spec(importlib.util.spec_from_loader("tools_example", _loader))
_loader.exec_module(example)


def files(root, contents):
    for name, text in contents.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)


class PiDetection(unittest.TestCase):
    def machine(self, contents):
        with tempfile.TemporaryDirectory() as root:
            files(root, contents)
            return example.is_pi(root)

    def test_a_mailbox_or_gpio_chips_on_a_raspberry_pi_tree_is_a_pi(self):
        self.assertTrue(self.machine({"dev/vcio": b""}))
        self.assertTrue(self.machine({"dev/gpiochip0": b"",
                                      "proc/device-tree/model": b"Raspberry Pi 4 Model B Rev 1.5\0"}))

    def test_gpio_chips_or_the_model_alone_are_not(self):
        self.assertFalse(self.machine({"dev/gpiochip0": b"", "proc/device-tree/model": b"Pine64 RockPro64\0"}))
        self.assertFalse(self.machine({"dev/gpiochip0": b""}))
        self.assertFalse(self.machine({"proc/device-tree/model": b"Raspberry Pi 3 Model B\0"}))


class Transcript(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(subprocess.call, ["rm", "-rf", self.work])
        self.job = example.Job(sys.executable, False, self.work)
        self.stdout = io.TextIOWrapper(io.BytesIO())
        patch = unittest.mock.patch.object(sys, "stdout", self.stdout)
        patch.start()
        self.addCleanup(patch.stop)

    def test_the_user_sees_the_command_and_the_trace_apart(self):
        files(self.work, {"err": b"board: open /proc/device-tree/system/linux,revision flags 0 -> 3\n"
                                 b"vcio: GET_BOARD_REVISION -> 0x9000c1\n"
                                 b"gpio: open /dev/gpiochip0 flags 2 -> 3\n"
                                 b"gpio: request /dev/gpiochip0 line 40 \"CAM_GPIO1\" output 0 -> 4\n"
                                 b"error: no camera LED\n"
                                 b"gpio: close /dev/gpiochip0 fd 3"})
        files(self.work, {"out": b"board: Raspberry Pi Zero W\nno newline"})
        self.assertEqual(example.shown(self.job.path("out"), self.job.path("err")),
                         "  board: Raspberry Pi Zero W\n  no newline\n  error: no camera LED\n")
        self.assertEqual(example.emulated(self.job.path("err")),
                         '  [emulator] gpio: request /dev/gpiochip0 line 40 "CAM_GPIO1" output 0 -> 4\n')
        self.assertEqual(example.indent("a\n\nb"), "  a\n  \n  b")

    def test_the_indicator_level_is_the_last_request_or_set_of_line_40(self):
        files(self.work, {"indicate.err": b"gpio: request /dev/gpiochip0 line 40 \"CAM_GPIO1\" output 0 -> 4\n"
                                          b"gpio: set /dev/gpiochip0 line 40 -> 1\n"
                                          b"gpio: set /dev/gpiochip0 line 41 -> 0\n"
                                          b"gpio: get /dev/gpiochip0 line 40 -> 0\n"})
        self.job.expect_set("-> 1")
        self.stdout.flush()
        self.assertEqual(self.stdout.buffer.getvalue(), b"  [emulator] the LED line is at 1\n")
        for wrong in ("-> 0", "output 0"):
            with self.assertRaisesRegex(example.Failed, "another level than 0"):
                self.job.expect_set(wrong)
        files(self.work, {"indicate.err": b""})
        with self.assertRaises(example.Failed):
            self.job.expect_set("output 0")

    def test_cleanup_stops_the_indicator_and_removes_the_folder(self):
        self.job.indicator = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        self.job.cleanup()
        self.assertEqual(self.job.indicator.wait(10), -15)
        self.assertFalse(os.path.exists(self.work))


if __name__ == "__main__":
    unittest.main()
