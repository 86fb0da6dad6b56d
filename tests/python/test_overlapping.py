"""Overlapping runs of the tallowick command, as cron jobs and scripts start
them, under the emulator's shared state (VCIOEMU_SHARED): one-shot runs wait
for each other and all succeed, the line ends at the level of the run that
held it last, and a holder that stays is named instead of waited for."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import support
import vcioemu
from support import PI3B

from tallowick import camera

ZERO_W = 0x9000C1
LED = {ZERO_W: (0, 40), PI3B: (1, 6)}
RUNS = 24

# A run of the command that also says when it last held the line. Holds are
# one at a time, so the run whose moment is the latest held the line last:
# its level is the one the line must end at.
RUN = """
import sys, time
from tallowick import camera, command
clock = getattr(time, "monotonic", time.time)
release = camera._KernelLine.close
held = []
def close(self):
    if self.request is not None:
        held.append(clock())
    release(self)
camera._KernelLine.close = close
status = command.main(sys.argv[1:])
sys.stdout.write("held until %r\\n" % (held[-1] if held else None))
sys.exit(status)
"""

# A program that keeps the line under CameraLED's default consumer name, the
# one-shot runs' own, for the seconds given.
PROGRAM = """
import sys, time
from tallowick import CameraLED
with CameraLED() as led:
    led.on()
    sys.stdout.write("held\\n")
    sys.stdout.flush()
    time.sleep(float(sys.argv[1]))
"""


def setUpModule():
    support.skip_under_emulation("overlapping runs of the command")


class Overlapping(support.TestCase):
    def setUp(self):
        support.TestCase.setUp(self)
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.state = os.path.join(self.folder, "state")
        regulators = os.path.join(self.folder, "regulators", "regulator.1")
        os.makedirs(regulators)
        for name, text in (("name", "cam1-reg\n"), ("state", "disabled\n")):
            with open(os.path.join(regulators, name), "w") as f:
                f.write(text)
        self.children = []
        self.addCleanup(self.kill_children)
        # This process looks at the lines through the same state.
        vcioemu.share(self.state)
        self.addCleanup(vcioemu.share, None)
        self.addCleanup(vcioemu.reset)

    def kill_children(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
            for stream in (child.stdout, child.stderr):
                if not stream.closed:
                    stream.close()

    def start(self, arguments, board=ZERO_W):
        vcioemu.board_revision(board)
        extra = {"VCIOEMU_SHARED": self.state, "VCIOEMU_REVISION": "0x%x" % board,
                 "VCIOEMU_REGULATORS": os.path.join(self.folder, "regulators")}
        child = subprocess.Popen([sys.executable, "-u"] + list(arguments), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=support.child_env(extra=extra), cwd=support.TESTS_DIR)
        self.children.append(child)
        return child

    def burst(self, actions, board=ZERO_W):
        """Starts a run per action at once; (action, status, held until,
        output lines, standard error) of each once all have ended."""
        children = [self.start(["-c", RUN] + action.split(), board) for action in actions]
        results = []
        for action, child in zip(actions, children):
            out, err = child.communicate()
            lines = out.decode("utf-8").splitlines()
            held = float(lines[-1].split()[-1]) if lines and lines[-1] != "held until None" else None
            results.append((action, child.returncode, held, lines[:-1], err.decode("utf-8")))
        return results

    def assertAllSucceeded(self, results):
        failed = [result for result in results if result[1] != 0 or result[4]]
        self.maxDiff = None
        self.assertEqual(failed, [], "%d of %d runs failed: %r" % (len(failed), len(results), failed))

    def led(self, board=ZERO_W):
        vcioemu.board_revision(board)
        return vcioemu.gpio_line(*LED[board])

    def wait_held(self, board=ZERO_W):
        deadline = time.time() + 30
        while not self.led(board)[2]:
            self.assertLess(time.time(), deadline, "the holder never took the line")
            time.sleep(0.02)

    def test_runs_started_at_once_all_succeed_and_the_line_ends_as_the_last_one_set_it(self):
        actions = ["on", "off", "on", "state"] * (RUNS // 4)
        results = self.burst(actions)
        self.assertAllSucceeded(results)
        last = max((held, action) for action, _, held, _, _ in results if action != "state")[1]
        self.assertEqual(self.led(), (1 if last == "on" else 0, True, False))
        # A reading run's answer is a level some run left.
        for action, _, _, out, _ in results:
            if action == "state":
                self.assertIn(out, (["on"], ["off"]))

    def test_toggles_started_at_once_each_switch_the_line_once(self):
        # The expander's line lives in the firmware: its state is shared too.
        for count in (RUNS - 1, RUNS):
            with self.subTest(count=count):
                vcioemu.reset()
                results = self.burst(["toggle"] * count, board=PI3B)
                self.assertAllSucceeded(results)
                self.assertEqual(self.led(PI3B), (count % 2, True, False))

    def test_a_one_shot_holder_is_waited_for_and_one_that_stays_is_named_after_the_wait(self):
        program = self.start(["-c", PROGRAM, "0.5"])
        self.assertEqual(program.stdout.readline(), b"held\n")
        started = time.time()
        action, status, _, _, err = self.burst(["off"])[0]
        self.assertEqual((status, err), (0, ""))
        self.assertGreater(time.time() - started, 0.2)
        self.assertEqual(self.led(), (0, True, False))

        program = self.start(["-c", PROGRAM, "30"])
        self.assertEqual(program.stdout.readline(), b"held\n")
        started = time.time()
        action, status, _, _, err = self.burst(["on"])[0]
        self.assertGreaterEqual(time.time() - started, camera.ONE_SHOT_WAIT)
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("held by 'tallowick' for over 2 s", err)
        self.assertIn("tallowick.CameraLED", err)

    def test_a_holder_that_stays_refuses_every_run_at_once_by_its_name(self):
        cases = [
            (["-m", "tallowick", "indicate"], ["'tallowick-indicator'", "camera-led-indicator.service"]),
            (["-m", "tallowick", "on", "--hold"], ["'tallowick-hold'", "--hold"]),
        ]
        for holder, names in cases:
            with self.subTest(holder=holder[2:]):
                child = self.start(holder)
                self.wait_held()
                started = time.time()
                results = self.burst(["on", "off", "toggle", "state"] * 2)
                # Not waited for: the wait is for one-shot runs alone.
                self.assertLess(time.time() - started, camera.ONE_SHOT_WAIT * 4)
                for action, status, held, out, err in results:
                    self.assertEqual((status, held, out), (1, None, []), action)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("error: line 40 of /dev/gpiochip0"), err)
                    for name in names:
                        self.assertIn(name, err)
                child.send_signal(signal.SIGTERM)
                self.assertEqual(child.wait(), 0)

    def test_a_holder_killed_outright_lets_the_line_go(self):
        child = self.start(["-m", "tallowick", "on", "--hold"])
        self.wait_held()
        child.send_signal(signal.SIGKILL)
        child.wait()
        self.assertEqual(self.led(), (1, True, False))
        self.assertAllSucceeded(self.burst(["off"]))
        self.assertEqual(self.led(), (0, True, False))

    def test_a_hold_whose_chip_goes_ends_with_its_error_within_a_second(self):
        child = self.start(["-m", "tallowick", "on", "--hold"])
        self.wait_held()
        # A reset of the shared board takes every process's chips, as the
        # chip's removal does.
        vcioemu.reset()
        gone = time.time()
        # A hold that never notices would never end.
        killer = threading.Timer(10, child.kill)
        killer.start()
        self.addCleanup(killer.cancel)
        out, err = child.communicate()
        self.assertLess(time.time() - gone, 1.5)
        self.assertEqual((child.returncode, out), (1, b""))
        self.assertEqual(err.decode("utf-8").splitlines(),
                         ["error: line 40 of /dev/gpiochip0 (pinctrl-bcm2835): %s" % os.strerror(19)])
