"""SIGTERM, SIGINT and SIGHUP at every stage of `tallowick indicate` and of
`on --hold`/`off --hold`, each stage reached by the emulator's stall
(VCIOEMU_STALL: the child waits inside the chosen call until a signal
comes); and the wall clock jumping back and forward under both, through the
clock library preloaded beside the emulator (VCIOEMU_CLOCK_STEP)."""

import errno
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import PI3B
from test_indicator import PATIENCE, ZERO_W, Child, Regulators

LIT = "LED on: camera powered"
DARK = "LED off: camera not powered"
STOPPED = "LED off: indicator stopped"
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
RELEASE = "gpio: release /dev/gpiochip0 line 40"
CLOCK_LIBRARY = os.environ.get("VCIOEMU_CLOCK_LIBRARY")
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# The command as pip and the Debian package install it.
SCRIPT = os.path.join(os.path.dirname(support.TESTS_DIR), os.pardir, "scripts", "tallowick")


def request(level):
    return 'gpio: request /dev/gpiochip0 line 40 "CAM_GPIO1" output %d' % level


def set_to(level):
    return "gpio: set /dev/gpiochip0 line 40 -> %d" % level


def setUpModule():
    support.skip_under_emulation("signals at every stage of the indicator and of --hold, and the clock's jumps")


class ChildCase(support.TestCase):
    def setUp(self):
        support.TestCase.setUp(self)
        self.regulators = Regulators()
        self.addCleanup(self.regulators.close)
        self.folder = tempfile.mkdtemp(prefix="signals-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, args, stall=None, board=ZERO_W, gpio=None, extra=None, wait=True, command=("-m", "tallowick")):
        """The child; with stall ("CALL:N"), and unless told not to wait,
        once it waits inside that call."""
        extra = dict(extra or {})
        self.marker = os.path.join(self.folder, "stalled")
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        if stall is not None:
            extra["VCIOEMU_STALL"] = "%s:%s" % (stall, self.marker)
        child = Child(args, self.regulators, board, gpio, extra=extra, command=command)
        self.addCleanup(child.kill)
        if stall is not None and wait:
            self.wait_stalled(child, stall)
        return child

    def wait_stalled(self, child, stall):
        deadline = time.time() + PATIENCE
        while not os.path.exists(self.marker):
            if child.process.poll() is not None or time.time() > deadline:
                child.kill()
                self.fail("never stalled at %s: status %r, %r / %r" % (stall, child.process.returncode,
                                                                      child.out, child.err))
            time.sleep(0.01)

    def stop(self, child, signum=signal.SIGTERM):
        """Child.stop, but a child still running PATIENCE after the signal
        fails the test, killed, instead of hanging the suite."""
        child.process.send_signal(signum)
        sent = time.time()
        while child.process.poll() is None and time.time() - sent < PATIENCE:
            time.sleep(0.01)
        if child.process.poll() is None:
            child.kill()
            self.fail("still running %g s after signal %d: %r / %r" % (PATIENCE, signum, child.out, child.err))
        took = time.time() - sent
        status = child.finish()
        return status, took

    def assertEndsClean(self, child, status, drives, out):
        """Status 0, nothing said but the trace, exactly these drives, and
        the LED's line let go after the last of them."""
        self.assertEqual((status, child.messages()), (0, []), child.err)
        self.assertEqual([line.split(" consumer ")[0] for line in child.drives()], drives, child.err)
        self.assertEqual(child.out, out)
        last_drive = max(index for index, line in enumerate(child.err) if line in child.drives())
        self.assertIn(RELEASE, child.err[last_drive:], child.err)


class IndicatorStages(ChildCase):
    """Whatever the stage a signal meets, the indicator ends with status 0,
    the LED off and the line let go."""

    def setUp(self):
        ChildCase.setUp(self)
        self.regulators.add("regulator.1", "cam1-reg", "enabled")

    def test_before_the_line_is_held_the_led_is_still_left_off(self):
        # Stopped while it looks the line up: it never lit the LED, but the
        # LED may be lit (the firmware lights it at boot).
        for signum in SIGNALS:
            with self.subTest(signal=signum):
                child = self.start(["indicate"], stall="lineinfo:1")
                status, _ = self.stop(child, signum)
                self.assertEndsClean(child, status, [request(0)], [])

    def test_during_the_first_switch(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum):
                child = self.start(["indicate"], stall="request:1")
                status, _ = self.stop(child, signum)
                self.assertEndsClean(child, status, [request(1), set_to(0)], [LIT, STOPPED])

    def test_between_reads(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum):
                child = self.start(["indicate"])
                child.wait_for(child.out, "^" + LIT)
                status, took = self.stop(child, signum)
                self.assertEndsClean(child, status, [request(1), set_to(0)], [LIT, STOPPED])
                self.assertLess(took, 5.0)

    def test_during_a_switch(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum):
                child = self.stalled_on_change()
                status, _ = self.stop(child, signum)
                # The switch off the camera asked for, then the one on stopping.
                self.assertEndsClean(child, status, [request(1), set_to(0), set_to(0)], [LIT, DARK])

    def stalled_on_change(self):
        """An indicator stalled in the switch off that follows the camera's
        change from powered to not."""
        self.regulators.write("regulator.1", "state", "enabled")
        child = self.start(["indicate"], stall="set:1", wait=False)
        child.wait_for(child.out, "^" + LIT)
        self.regulators.write("regulator.1", "state", "disabled")
        self.wait_stalled(child, "set:1")
        return child

    def test_during_the_final_switch_off(self):
        for signum in SIGNALS:
            with self.subTest(signal=signum):
                child = self.start(["indicate"], stall="set:1", wait=False)
                child.wait_for(child.out, "^" + LIT)
                child.process.send_signal(signal.SIGTERM)
                self.wait_stalled(child, "set:1")
                status, _ = self.stop(child, signum)
                self.assertEndsClean(child, status, [request(1), set_to(0)], [LIT, STOPPED])


class BlockedOutput(ChildCase):
    def test_a_signal_during_a_write_to_a_full_pipe_still_ends_it_cleanly(self):
        # Its standard output a pipe full before it starts: its first line
        # blocks; the signal comes inside that write, then the pipe drains.
        self.regulators.add("regulator.1", "cam1-reg", "enabled")
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        fcntl.fcntl(writer, fcntl.F_SETFL, fcntl.fcntl(writer, fcntl.F_GETFL) | os.O_NONBLOCK)
        try:
            while True:
                os.write(writer, b"." * 4096)
        except OSError as error:
            self.assertEqual(error.errno, errno.EAGAIN)
        fcntl.fcntl(writer, fcntl.F_SETFL, fcntl.fcntl(writer, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        env = support.child_env(extra={"VCIOEMU_TRACE": "1", "VCIOEMU_REVISION": "0x%x" % ZERO_W,
                                       "VCIOEMU_REGULATORS": self.regulators.folder})
        process = subprocess.Popen([sys.executable, "-u", "-m", "tallowick", "indicate"], stdout=writer,
                                   stderr=errors, env=env, cwd=support.TESTS_DIR)
        os.close(writer)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        deadline = time.time() + PATIENCE
        while not self.in_pipe_write(process.pid):
            self.assertIsNone(process.poll())
            self.assertLess(time.time(), deadline, "never blocked in its write")
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        # Drained only once the signal has reached it: a write that finds
        # room first never meets the signal.
        while self.pending(process.pid, signal.SIGTERM):
            self.assertLess(time.time(), deadline + PATIENCE, "the signal never reached it")
            time.sleep(0.01)
        # Drained while it runs: whatever it writes comes out.
        out = b""
        while True:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            out += chunk
        self.assertEqual(process.wait(), 0)
        errors.seek(0)
        err = errors.read().decode("utf-8", "replace").splitlines()
        self.assertEqual([line for line in err if not re.match(r"^(?:gpio|board|vcio): ", line)], [])
        self.assertEqual(out.lstrip(b".").decode("ascii").splitlines(), [LIT, STOPPED])
        self.assertEqual(err[-3:-1], [set_to(0), RELEASE])

    @staticmethod
    def pending(pid, signum):
        with open("/proc/%d/status" % pid) as stream:
            masks = [int(line.split()[1], 16) for line in stream if line.startswith(("SigPnd:", "ShdPnd:"))]
        return any(mask & (1 << (signum - 1)) for mask in masks)

    @staticmethod
    def in_pipe_write(pid):
        # What it sleeps in, where the kernel tells; elsewhere (no wchan) the
        # moment it sleeps at all after its first switch.
        try:
            with open("/proc/%d/wchan" % pid) as stream:
                wchan = stream.read().strip()
        except (IOError, OSError):
            wchan = ""
        if wchan and wchan != "0":
            return "pipe_write" in wchan
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] == "S"


class HoldStages(ChildCase):
    """A held line ends at the level set, let go, with status 0, whatever
    the stage the signal meets: one that comes before the switch ends the
    hold as soon as the switch is made."""

    def test_on_the_kernels_road(self):
        stages = ("lineinfo:1", "request:1", None)
        for args, level in ((["on", "--hold"], 1), (["off", "--hold"], 0)):
            for number, stage in enumerate(stages):
                # Every signal at every stage for on; one each, in turn, for off.
                signals = SIGNALS if level else SIGNALS[number:number + 1]
                for signum in signals:
                    with self.subTest(args=args, stage=stage, signal=signum):
                        child = self.start(args, stall=stage, gpio="persist=N")
                        if stage is None:
                            child.wait_for(child.err, "^" + re.escape(request(level)))
                        status, took = self.stop(child, signum)
                        self.assertEndsClean(child, status, [request(level)], [])
                        self.assertLess(took, 5.0)

    def test_on_the_firmwares_road(self):
        # The revision's request, then the switch.
        for stage, signum in (("property:1", signal.SIGINT), ("property:2", signal.SIGHUP)):
            with self.subTest(stage=stage):
                child = self.start(["on", "--hold", "--line", "134"], stall=stage, board=PI3B)
                status, _ = self.stop(child, signum)
                self.assertEqual((status, child.messages(), child.out), (0, [], []), child.err)
                self.assertEqual(child.drives(), ["vcio: SET_GPIO_STATE line 134 -> 1 (status 0x80000000)"])


# "in:" up to 3.13, "while calling weakref callback" from 3.14.
IMPORT_LOCK_CALLBACK = re.compile(r"^Exception ignored (in: |while calling weakref callback )"
                                  r"<function (_get_module_lock\.<locals>\.cb|_WeakValueDictionary\.__init__\.<locals>\.KeyedRef\.remove) ")


class Startup(ChildCase):
    def test_sigint_while_python_loads_the_command_is_no_traceback(self):
        # Before the command takes the signals over, SIGINT is Python's
        # KeyboardInterrupt: status 130, nothing driven; after, status 0 and
        # the line held and let go. Sent at random moments between the time
        # the interpreter takes to start and the time the command takes to
        # switch: what comes before the interpreter runs the command is the
        # interpreter's own (its site module's traceback among it). The
        # command as installed: `python -m tallowick` imports the package
        # before any of it can take SIGINT over, as for any module run so.
        command = [SCRIPT]
        env = support.child_env(extra={"VCIOEMU_REGULATORS": self.regulators.folder})
        started = time.time()
        subprocess.check_call([sys.executable, "-c", "pass"], env=env, cwd=support.TESTS_DIR)
        interpreter = time.time() - started
        started = time.time()
        child = self.start(["on", "--hold"], command=command)
        child.wait_for(child.err, "^" + re.escape(request(1)))
        switched = time.time() - started
        self.stop(child)
        for _ in range(12):
            child = self.start(["on", "--hold"], command=command)
            time.sleep(random.uniform(interpreter, max(switched, interpreter)))
            child.process.send_signal(signal.SIGINT)
            deadline = time.time() + PATIENCE
            while child.process.poll() is None and time.time() < deadline:
                if self.eaten(child) and any(line.startswith(request(1)) for line in child.err):
                    break
                time.sleep(0.01)
            if self.eaten(child):
                # The interpreter started on without it: stopped as any
                # held line is.
                if child.process.poll() is None:
                    status, _ = self.stop(child)
                else:
                    status = child.finish()
                self.assertEqual(status, 0, child.err)
                continue
            if child.process.poll() is None:
                child.kill()
                self.fail("still running %g s after SIGINT: %r" % (PATIENCE, child.err))
            status = child.finish()
            if DEBUG_BUILD and child.err and child.err[0].startswith("Fatal Python error: _Py_CheckSlotResult"):
                # A debug build's own check aborts on a KeyboardInterrupt that
                # meets a slot, wherever it is (a release build has no such
                # check): the interpreter's end, not the command's.
                continue
            # Frames of a traceback that ran code of ours.
            ours = [line for line in child.messages() if line.startswith('  File "')
                    and ("tallowick" in line or "runpy" in line) and not self.before_the_script_runs(line)]
            self.assertEqual(ours, [], child.err)
            if any("Traceback" in line for line in child.err):
                continue  # the interpreter's own start, above
            if child.err == ["KeyboardInterrupt"] and status == 1:
                # The interpreter's own end, where one came while it set
                # itself up: nothing of ours ran, so nothing was driven.
                self.assertEqual(child.drives(), [])
                continue
            self.assertIn(status, (0, 130, -signal.SIGINT), child.err)
            if status == 0:
                self.assertEndsClean(child, status, [request(1)], [])
            else:
                self.assertEqual(child.drives(), [])


    @staticmethod
    def eaten(child):
        # An interpreter that imports warnings as it starts (a debug build,
        # -W, PYTHONWARNINGS) prints the KeyboardInterrupt that met that
        # import and starts on as if no signal had come.
        # So does one that meets its check of the script's path as an
        # import path entry, and importlib, which reports one that met a
        # module lock's weak reference callback as ignored and imports on.
        with child.lock:
            return any(line.startswith(("'import warnings' failed", "Failed checking if argv[0] is an import path entry"))
                       or IMPORT_LOCK_CALLBACK.match(line) for line in child.err)

    @staticmethod
    def before_the_script_runs(line):
        # The interpreter raises a KeyboardInterrupt that came while it read
        # the script at the script's first instruction, before any of it ran.
        found = re.match(r'^  File "(.*)", line (\d+), in <module>$', line)
        if not found or os.path.realpath(found.group(1)) != os.path.realpath(SCRIPT):
            return False
        with open(SCRIPT) as stream:
            first = min([number for number, text in enumerate(stream, 1) if text.startswith("try:")] or [0])
        return int(found.group(2)) < first


@unittest.skipUnless(CLOCK_LIBRARY, "VCIOEMU_CLOCK_LIBRARY does not name the clock library")
class ClockJumps(ChildCase):
    """The wall clock set back an hour and on a day changes nothing: the
    indicator's reads, its looks for a regulator and a held line's wait go
    by the monotonic clock."""

    def setUp(self):
        ChildCase.setUp(self)
        self.step = os.path.join(self.folder, "step")
        self.jump(0)
        self.clock = {"LD_PRELOAD": os.environ["LD_PRELOAD"] + " " + CLOCK_LIBRARY,
                      "VCIOEMU_CLOCK_STEP": self.step}

    def jump(self, seconds):
        with open(self.step + ".new", "w") as stream:
            stream.write("%+d\n" % seconds)
        os.rename(self.step + ".new", self.step)

    def test_the_childs_wall_clock_jumps_as_told_and_no_other(self):
        # Without this the other tests could pass on a clock that never moved.
        script = "import time; print(time.time())"
        for step in (-3600, 86400):
            self.jump(step)
            status, out, err = support.run_interpreter(["-c", script], extra=self.clock)
            self.assertEqual((status, err), (0, ""))
            self.assertAlmostEqual(float(out) - time.time(), step, delta=60)
        with open(self.step, "w") as stream:
            stream.write("an hour\n")
        status, out, err = support.run_interpreter(["-c", script], extra=self.clock)
        self.assertNotEqual(status, 0)
        self.assertIn("not a whole number of seconds", err)

    def test_the_indicator_keeps_its_cadence(self):
        child = self.start(["indicate"], extra=self.clock)
        child.wait_for(child.err, "^warning: no camera power regulator")
        # Back an hour: the next look for a regulator is not an hour away.
        self.jump(-3600)
        self.regulators.add("regulator.1", "cam1-reg", "enabled")
        child.wait_for(child.out, "^" + LIT)
        # On a day: nothing comes from it, and changes are followed as soon.
        self.jump(86400)
        self.regulators.write("regulator.1", "state", "disabled")
        flipped = time.time()
        child.wait_for(child.out, "^" + DARK, count=2)
        self.assertLess(time.time() - flipped, 5.0)
        self.jump(-86400)
        self.regulators.write("regulator.1", "state", "enabled")
        child.wait_for(child.out, "^" + LIT, count=2)
        status, took = self.stop(child)
        self.assertEqual(status, 0)
        self.assertLess(took, 5.0)
        self.assertEqual(child.out, [DARK, LIT, DARK, LIT, STOPPED])
        self.assertEqual(child.messages(), ["warning: no camera power regulator (cam1-reg or cam0-reg) in "
                                            "/sys/class/regulator: the camera LED stays off until one appears",
                                            "camera power regulator found: cam1-reg"])

    def test_a_held_line_ends_at_once_whichever_way_the_clock_went(self):
        for step in (-3600, 86400):
            with self.subTest(step=step):
                self.jump(0)
                child = self.start(["on", "--hold"], extra=self.clock)
                child.wait_for(child.err, "^" + re.escape(request(1)))
                self.jump(step)
                time.sleep(0.5)
                status, took = self.stop(child)
                self.assertEndsClean(child, status, [request(1)], [])
                self.assertLess(took, 5.0)


if __name__ == "__main__":
    unittest.main()
