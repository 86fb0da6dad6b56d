"""The tallowick command: with --line each action makes exactly the firmware
requests it needs and closes the mailbox; without it the board's own camera
LED line is driven through the road the board offers, and nothing else. The
exit status says how it went, and the only messages are the module's own, a
usage line, the permission hint or one "error: " line."""

import errno
import io
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

import support
import vcioemu
from support import GET_BOARD_REVISION, GET_GPIO_STATE, PI3B, PI4B, SET_GPIO_STATE

from tallowick import __version__, camera, command

TRACE_EVENT = re.compile(r"^vcio: (?:(open) /dev/vcio .*|(close) \d+|(\S+(?: line \d+)? -> \S+) \(status 0x80000000\))$")


# The emulator's trace of the kernel's side: chips and lines, and the board's
# files.
KERNEL_EVENT = re.compile(r"^(?:gpio|board): ")


def run_command(args, extra=None, faults=None, code=None, board=None, gpio=None):
    """Runs `python -u -m tallowick ARGS` (or code instead of the command) in
    a fresh interpreter with the emulator's trace on, as the board with this
    revision and with these VCIOEMU_GPIO words; returns (exit status, stdout,
    the trace events, the other stderr lines). Firmware events come without
    their prefix, the kernel's with theirs ("gpio: ...")."""
    environment = {"VCIOEMU_TRACE": "1"}
    if board is not None:
        environment["VCIOEMU_REVISION"] = "0x%x" % board
    if gpio is not None:
        environment["VCIOEMU_GPIO"] = gpio
    environment.update(extra or {})
    program = ["-m", "tallowick"] if code is None else ["-c", code]
    status, out, err = support.run_interpreter(program + list(args), faults=faults, extra=environment)
    events, messages = [], []
    for line in err.splitlines():
        match = TRACE_EVENT.match(line)
        if match:
            events.append(next(group for group in match.groups() if group))
        elif KERNEL_EVENT.match(line):
            events.append(line)
        else:
            messages.append(line)
    return status, out, events, messages


def driven(events):
    """The events that drive a line, by either road."""
    return [event for event in events
            if event.startswith("SET_GPIO_STATE") or re.match(r"gpio: (set|config) ", event)
            or re.match(r"gpio: request .* output ", event)]


def text(code):
    """An argument as main() gets it from sys.argv: text on Python 3, the
    bytes of its UTF-8 on Python 2.7."""
    return code.encode("utf-8") if support.PY2 else code


ARABIC_THREE = u"\u0663"
CIRCLED_ONE = u"\u2460"
# Each must be a usage error, whatever the interpreter.
HOSTILE_ARGUMENTS = (
    ["state", "--line", text(ARABIC_THREE)], ["state", "--line", text(u"\u00b2")],
    ["state", "--line=" + text(CIRCLED_ONE)], ["state", "--line", text(u"\uff13")],  # fullwidth 3
    ["state", "--line", "9" * 5000], ["state", "--line", "00000000134"],
    ["state", "--line", ""], ["state", "--line="], ["state", "--line", " 7"], ["state", "--line", "7 "],
    ["state", "--line", "+7"], ["state", "--line", "0_7"], ["state", "--line", "7\n"],
    ["on", "--line", "3", "--line", "4"], ["on", "--line=3", "--line", "3"],
    [""], ["state", ""], ["off", "x" * 100000], ["state", "--line", "--hold"],
    # What Python 3 makes of bytes that are no text in the locale.
    ["state" + ("\xff" if support.PY2 else "\udcff")],
)


class CaptureStreams(object):
    """sys.stdout and sys.stderr of the test process, as the command sees
    them when called in-process."""

    def __enter__(self):
        self.saved = sys.stdout, sys.stderr
        self.out, self.err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
        sys.stdout, sys.stderr = self.out, self.err
        return self

    def __exit__(self, *exc_info):
        sys.stdout, sys.stderr = self.saved
        self.out.seek(0)
        self.err.seek(0)
        self.stdout, self.stderr = self.out.read(), self.err.read()
        self.out.close()
        self.err.close()
        return False


class Actions(support.TestCase):
    def test_each_action_on_a_firmware_line_makes_its_requests_then_closes(self):
        revision = "GET_BOARD_REVISION -> 0x%x" % PI3B
        cases = [
            (["off", "--line", "134"], [revision, "SET_GPIO_STATE line 134 -> 0"], ""),
            (["on", "--line", "134"], [revision, "SET_GPIO_STATE line 134 -> 1"], ""),
            (["toggle", "--line", "134"], [revision, "GET_GPIO_STATE line 134 -> 0", "SET_GPIO_STATE line 134 -> 1"], ""),
            (["state", "--line", "134"], [revision, "GET_GPIO_STATE line 134 -> 0"], "off\n"),
            # Only the lines a board may reserve need the revision.
            (["on", "--line", "5"], ["SET_GPIO_STATE line 5 -> 1"], ""),
            (["--line=7", "state"], ["GET_GPIO_STATE line 7 -> 0"], "off\n"),
        ]
        for args, requests, output in cases:
            with self.subTest(args=args):
                status, out, events, messages = run_command(args)
                self.assertEqual((status, out, messages), (0, output, []))
                self.assertEqual(events, ["open"] + requests + ["close"])

    def test_toggle_and_state_of_a_lit_firmware_line(self):
        # In-process, so that the line can start lit.
        for args, tags, output in [(["toggle", "--line", "134"], [GET_GPIO_STATE, SET_GPIO_STATE], ""),
                                   (["state", "--line", "134"], [GET_GPIO_STATE], "on\n")]:
            with self.subTest(args=args):
                vcioemu.reset()
                vcioemu.set_line_state(support.DEFAULT_LINE, 1)
                with CaptureStreams() as streams:
                    status = command.main(args)
                self.assertEqual((status, streams.stdout, streams.stderr), (0, output, ""))
                sent = vcioemu.requests()
                self.assertEqual([words[2] for words in sent], [GET_BOARD_REVISION] + tags)
                self.assertEqual(vcioemu.line_state(support.DEFAULT_LINE), 0 if SET_GPIO_STATE in tags else 1)
                self.assertEqual(vcioemu.open_descriptors(), self.descriptors_before)


ZERO_W = 0x9000C1
SOC_LED = 'gpio: request /dev/gpiochip0 line %d "CAM_GPIO1" output 0'
EXPANDER_LED = 'gpio: request /dev/gpiochip1 line 6 "CAM_GPIO1" output 0'
# One revision code per kind of board; old-style codes where the board has
# them. The request `tallowick off` must make, and make alone; or a word of
# its refusal.
BOARDS = [
    (0x0002, SOC_LED % 5, None),  # B rev 1
    (0x000E, SOC_LED % 5, None),  # B rev 2
    (0x0010, SOC_LED % 32, None),  # B+
    (0x900021, SOC_LED % 32, None),  # A+
    (0xA01041, SOC_LED % 32, None),  # 2 B
    (0x900093, SOC_LED % 32, None),  # Zero
    (ZERO_W, SOC_LED % 40, None),
    (PI3B, EXPANDER_LED, None),
    (0xA020D3, EXPANDER_LED, None),  # 3 B+
    (0x9020E0, EXPANDER_LED, None),  # 3 A+
    # The first 3 B: the LED on the line the kernel's camera regulator holds.
    (0xA02080, None, "'cam1_regulator'"),
    (0x902120, None, "Zero 2 W"),
    (PI4B, None, "4 Model B"),
    (0xC03130, None, "400"),
    (0xA03140, None, "Compute Module 4"),
    (0x0011, None, "carrier board"),  # CM1
    (0xA020A0, None, "carrier board"),  # CM3
    (0xC04170, None, "Raspberry Pi 5"),
]


class BoardsCameraLED(support.TestCase):
    def assertSwitched(self, result, request):
        status, out, events, messages = result
        self.assertEqual((status, out, messages), (0, "", []))
        lines = driven(events)
        self.assertEqual(len(lines), 1, events)
        self.assertTrue(re.match(re.escape(request) + r' consumer "tallowick" -> \d+$', lines[0]), lines)

    def assertRefused(self, result, *words):
        status, out, events, messages = result
        self.assertEqual((status, out, driven(events)), (1, "", []))
        self.assertEqual(len(messages), 1, messages)
        self.assertTrue(messages[0].startswith("error: "), messages)
        for word in words:
            self.assertIn(word, messages[0])

    def test_off_drives_exactly_the_boards_led_line_or_refuses(self):
        for board, request, refusal in BOARDS:
            with self.subTest(board=hex(board)):
                result = run_command(["off"], board=board)
                if request:
                    self.assertSwitched(result, request)
                else:
                    self.assertRefused(result, refusal)
                    self.assertEqual([event for event in result[2] if "gpio: request" in event], [])

    def test_roads_around_what_the_user_may_not_open(self):
        firmware = "SET_GPIO_STATE line 134 -> 0"
        cases = [
            # Root's mailbox is not needed for the kernel's road.
            (ZERO_W, None, "open=EACCES", SOC_LED % 40),
            (PI3B, None, "open=EACCES", EXPANDER_LED),
            # Without the expander chip, or refused it, the firmware's road.
            (PI3B, "no-expander", None, firmware),
            (PI3B, "chips=EACCES", None, firmware),
            # The board from the firmware where the kernel does not say, or
            # prints the 0000 of a kernel never told.
            (ZERO_W, "no-device-tree,no-cpuinfo", None, SOC_LED % 40),
            (ZERO_W, "no-device-tree,cpuinfo-0000", None, SOC_LED % 40),
        ]
        for board, gpio, faults, request in cases:
            with self.subTest(board=hex(board), gpio=gpio, faults=faults):
                result = run_command(["off"], board=board, gpio=gpio, faults=faults)
                if request == firmware:
                    self.assertEqual(result[:2] + (result[3],), (0, "", []))
                    self.assertEqual(driven(result[2]), [firmware])
                else:
                    self.assertSwitched(result, request)

    def test_refusals_say_why_and_drive_nothing(self):
        # The advice after the reason is what this machine's chip calls for.
        group = ("/dev/gpiochip0 may not be opened by this user (Permission denied): %s"
                 % camera._chip_access("/dev/gpiochip0"),)
        cases = [
            (ZERO_W, "chips=EACCES", None, group),
            (PI3B, "chips=EACCES", "open=EACCES", group),
            (PI3B, "no-expander", "open=EACCES", ("raspberrypi-exp-gpio", "/dev/vcio")),
            (ZERO_W, "name=0:40:LED", None, ("'LED'", "CAM_GPIO1")),
            (ZERO_W, "hold=0:40:gpio-leds", None, ("'gpio-leds'",)),
            (ZERO_W, "hold=0:40:tallowick-indicator", None, ("tallowick indicate", "camera-led-indicator.service")),
            (ZERO_W, "no-device-tree,no-cpuinfo", "open=EACCES", ("which board",)),
            (ZERO_W, "no-device-tree,cpuinfo-0000", "open=EACCES", ("which board",)),
        ]
        for board, gpio, faults, words in cases:
            with self.subTest(board=hex(board), gpio=gpio, faults=faults):
                self.assertRefused(run_command(["off"], board=board, gpio=gpio, faults=faults), *words)

    def test_a_released_soc_line_that_does_not_persist_is_warned_of(self):
        status, out, events, messages = run_command(["on"], board=ZERO_W, gpio="persist=N")
        self.assertEqual(status, 0)
        self.assertEqual(len(messages), 1, messages)
        self.assertTrue(messages[0].startswith("warning: "), messages)
        self.assertEqual(len(driven(events)), 1, events)
        # Reading is not switching: no warning.
        self.assertEqual(run_command(["state"], board=ZERO_W, gpio="persist=N")[1:4:2], ("off\n", []))

    def test_where_says_whether_the_led_can_be_switched_and_drives_nothing(self):
        for board, gpio, status in [(ZERO_W, None, 0), (PI3B, "no-expander", 0), (PI4B, None, 1),
                                    (ZERO_W, "chips=EACCES", 1)]:
            with self.subTest(board=hex(board), gpio=gpio):
                result = run_command(["where"], board=board, gpio=gpio)
                self.assertEqual(result[0], status)
                self.assertIn("revision 0x%x" % board, result[1])
                self.assertTrue(result[1].endswith("may switch it: %s\n" % ("no" if status else "yes")), result[1])
                self.assertEqual(len(result[3]), status, result[3])
                self.assertEqual(driven(result[2]), [])


# What a one-shot run may load besides the interpreter's own start: the
# package, builtin modules that cost next to nothing, and the codecs text
# calls for (development mode looks each encoding name up). random,
# functools, weakref and signal (enum) once cost it more than its switch.
ONE_SHOT_MODULES = frozenset(["errno", "time", "_weakref"])
ONE_SHOT_PACKAGES = frozenset(["tallowick", "encodings"])
LOADED_BY_ONE_SHOT = """
import sys
before = set(sys.modules)
from tallowick.command import main
status = main(sys.argv[1:])
loaded = set(name for name in set(sys.modules) - before if sys.modules[name] is not None)
sys.stdout.write("%d %s\\n" % (status, " ".join(sorted(loaded))))
"""


class StartCost(support.TestCase):
    def test_a_one_shot_run_loads_nothing_beyond_the_package(self):
        for action in ("off", "on", "toggle", "state"):
            with self.subTest(action=action):
                status, out, err = support.run_interpreter(
                    ["-c", LOADED_BY_ONE_SHOT, action], extra={"VCIOEMU_REVISION": "0x%x" % ZERO_W})
                self.assertEqual((status, err), (0, ""))
                ended, loaded = out.splitlines()[-1].split(" ", 1)
                self.assertEqual(ended, "0")
                self.assertIn("tallowick.camera", loaded.split())
                heavy = [name for name in loaded.split()
                         if name not in ONE_SHOT_MODULES and name.split(".")[0] not in ONE_SHOT_PACKAGES]
                self.assertEqual(heavy, [])


class Failures(support.TestCase):
    def test_refusal_and_failure_exit_1_with_the_modules_message_alone(self):
        cases = [
            ({"VCIOEMU_REVISION": "0x%x" % PI4B}, None, support.REFUSED_ON_PI4B.rstrip("\n")),
            (None, "open=ENOENT", "error: open: /dev/vcio: No such file or directory"),
        ]
        for extra, faults, message in cases:
            with self.subTest(message=message):
                status, out, events, messages = run_command(["off", "--line", "134"], extra=extra, faults=faults)
                self.assertEqual((status, out, messages), (1, "", [message]))
                self.assertFalse([event for event in events if event.startswith("SET_")])

    def test_usage_errors_exit_2_with_a_usage_line_and_leave_the_device_alone(self):
        for args in ([], ["blink"], ["off", "--line"], ["off", "--line", "x"], ["off", "--line", "-1"],
                     ["off", "--line", "2147483648"], ["on", "off"], ["-l", "5", "on"], ["state", "--hold"],
                     ["indicate", "--hold"], ["--hold"]) + HOSTILE_ARGUMENTS:
            with self.subTest(args=[arg[:20] for arg in args]):
                with CaptureStreams() as streams:
                    status = command.main(args)
                lines = streams.stderr.splitlines()
                self.assertEqual(status, 2)
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("usage: tallowick "), lines)
                self.assertTrue(lines[1].startswith("tallowick: error: "), lines)
                # An argument is repeated in part, never a megabyte of it.
                self.assertLess(len(lines[1]), 160, lines[1][:200])
                self.assertEqual(streams.stdout, "")
                self.assertNoDeviceTraffic()
        # The status reaches the shell, and --version needs no device either.
        self.assertEqual(run_command(["blink"])[0], 2)
        self.assertEqual(run_command(["--version"])[:3], (0, "tallowick %s\n" % __version__, []))

    def test_arguments_as_the_process_gets_them_are_refused_before_anything_is_opened(self):
        # As bytes, as a shell hands them: Python 3 decodes what is no text
        # in the locale with surrogateescape, Python 2.7 keeps the bytes.
        for args in ([b"state", b"--line", ARABIC_THREE.encode("utf-8")], [b"state", b"--line=" + CIRCLED_ONE.encode("utf-8")],
                     [b"state", b"--line", b"9" * 5000], [b"on", b"--line", b"3", b"--line", b"4"],
                     [b"state\xff"], [b"state", b"--line", b"13\xff"], [b""],
                     [b"off", b"x" * 100000]):
            with self.subTest(args=[arg[:20] for arg in args]):
                status, out, events, messages = run_command(args)
                self.assertEqual((status, out, events), (2, "", []))
                self.assertEqual(len(messages), 2, messages)
                self.assertTrue(messages[1].startswith("tallowick: error: "), messages)
                self.assertLess(len(messages[1]), 160, messages[1][:200])

    def test_hold_given_twice_is_refused(self):
        # parse() alone: were it taken, main() would hold the line until a signal.
        self.assertRaises(command.UsageError, command.parse, ["on", "--hold", "--hold"])

    def test_line_numbers_in_ascii_digits_up_to_ten_of_them_are_taken(self):
        for text, line in (("0", 0), ("0000000134", 134), ("2147483647", 2147483647)):
            with self.subTest(text=text):
                self.assertEqual(command.parse(["on", "--line", text]).line, line)
                self.assertEqual(command.parse(["on", "--line=" + text]).line, line)

    def test_an_error_of_the_system_nothing_expected_is_one_line_and_status_1(self):
        from tallowick import camera

        def failing():
            raise EnvironmentError(errno.EIO, os.strerror(errno.EIO), "/proc/device-tree/model")

        saved = camera.where
        camera.where = failing
        self.addCleanup(setattr, camera, "where", saved)
        with CaptureStreams() as streams:
            status = command.main(["where"])
        self.assertEqual((status, streams.stdout, streams.stderr),
                         (1, "", "error: /proc/device-tree/model: Input/output error\n"))

    def test_version_is_the_debian_packages(self):
        # dpkg takes the package's version from debian/changelog; debian/rules
        # refuses to build when it is not __version__, this says so sooner.
        path = os.path.join(support.TESTS_DIR, os.pardir, os.pardir, "debian", "changelog")
        with io.open(path, encoding="utf-8") as changelog:
            first = changelog.readline()
        found = re.match(r"\S+ \((?:\d+:)?([^)]+?)(?:-[^-)]*)?\)", first)
        self.assertEqual(found.group(1) if found else first, __version__)


def run_losing(args, stdout, stderr="pipe", unbuffered=None):
    """Runs `python -m tallowick ARGS` with its standard output lost as
    stdout says: "full" (/dev/full), "closed" (no descriptor 1 at all),
    "pipe" (a pipe nobody reads any more) or "socket" (one whose peer is
    gone), and stderr a pipe of the test's, "full" or "closed". unbuffered:
    None (buffered, as into a pipe), "-u" or "PYTHONUNBUFFERED". Returns
    (exit status, standard error as is)."""
    environment = support.child_env(extra={"VCIOEMU_TRACE": "1", "VCIOEMU_REVISION": "0x%x" % ZERO_W})
    if unbuffered == "PYTHONUNBUFFERED":
        environment["PYTHONUNBUFFERED"] = "1"
    closed, keep = [], []
    streams = {}
    for name, how in (("stdout", stdout), ("stderr", stderr)):
        if how == "full":
            keep.append(open("/dev/full", "w"))
            streams[name] = keep[-1]
        elif how == "closed":
            closed.append(1 if name == "stdout" else 2)
            streams[name] = None
        elif how == "pipe" and name == "stdout":
            reader, writer = os.pipe()
            os.close(reader)
            keep.append(os.fdopen(writer, "w"))
            streams[name] = keep[-1]
        elif how == "socket":
            mine, theirs = socket.socketpair()
            theirs.close()
            keep.append(mine)
            streams[name] = mine.fileno()
        else:
            streams[name] = subprocess.PIPE

    def close():
        for descriptor in closed:
            os.close(descriptor)

    process = subprocess.Popen(
        [sys.executable] + (["-u"] if unbuffered == "-u" else []) + ["-m", "tallowick"] + list(args),
        stdout=streams["stdout"], stderr=streams["stderr"], preexec_fn=close, close_fds=True,
        env=environment, cwd=support.TESTS_DIR)
    for stream in keep:
        stream.close()
    err = process.communicate()[1]
    return process.returncode, (err or b"").decode("utf-8", "replace")


class LostOutput(support.TestCase):
    """Standard output or error gone before the command writes: its status
    says so, one "error: " line where standard error still works, and
    never a traceback or Python's complaint at exit."""

    REASONS = {"full": "No space left on device", "closed": "it is closed", "pipe": "Broken pipe",
               "socket": "Broken pipe"}

    def assertLost(self, result, status, message, switched=None):
        code, err = result
        self.assertNotIn("Traceback", err)
        self.assertNotIn("Exception ignored", err)
        self.assertNotIn("close failed", err)  # Python 2.7's at exit
        messages = [line for line in err.splitlines() if not KERNEL_EVENT.match(line) and not TRACE_EVENT.match(line)]
        self.assertEqual((code, messages), (status, [message] if message else []), err)
        if switched is not None:
            self.assertEqual(len(driven(err.splitlines())), switched, err)

    def test_an_output_that_is_the_result_and_is_lost_is_one_error_line_and_status_1(self):
        cases = [(args, how, None) for args in (["state"], ["where"], ["--version"]) for how in sorted(self.REASONS)]
        cases += [(["state"], how, unbuffered) for how in ("full", "pipe") for unbuffered in ("-u", "PYTHONUNBUFFERED")]
        cases += [(["state", "--line", "134"], "full", None), (["--help"], "pipe", None)]
        for args, how, unbuffered in cases:
            with self.subTest(args=args, stdout=how, unbuffered=unbuffered):
                self.assertLost(run_losing(args, how, unbuffered=unbuffered), 1,
                                command.LOST_OUTPUT.rstrip("\n") % self.REASONS[how])

    def test_an_action_with_nothing_to_print_misses_no_output(self):
        for how in ("closed", "full"):
            with self.subTest(stdout=how):
                self.assertLost(run_losing(["on"], how), 0, None, switched=1)

    def test_without_standard_error_the_status_alone_says_it(self):
        cases = [
            (["state"], "full", "full", 1),
            (["state"], "closed", "closed", 1),
            (["state"], "pipe", "closed", 1),
            (["state"], None, "closed", 0),
            (["on"], None, "full", 0),
            (["blink"], None, "closed", 2),
            (["state", "--line", text(ARABIC_THREE)], None, "full", 2),
        ]
        for args, stdout, stderr, status in cases:
            with self.subTest(args=args, stdout=stdout, stderr=stderr):
                self.assertEqual(run_losing(args, stdout, stderr), (status, ""))


# The check reads the command's DEVICE, so a file under the test's control
# stands for "/dev/vcio" while the module opens the emulated one: without the
# hint the command would go on and succeed. Root reads any file, so a child
# of root gives up root first (once its interpreter and imports are loaded:
# root's home, where they may live, is closed to others).
PERMISSION_CHILD = """
import os, sys
from tallowick import command
# Everything the command loads, loaded before root is given up: the tree may
# sit in a folder others may not enter (mktemp -d's, a Debian home).
import pyTallowick
if os.geteuid() == 0:
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)
command.DEVICE = sys.argv[1]
sys.exit(command.main(["off", "--line", "134"]))
"""


class Permissions(support.TestCase):
    def test_an_unreadable_device_gets_the_hint_instead_of_an_open(self):
        handle, device = tempfile.mkstemp()
        os.close(handle)
        self.addCleanup(os.remove, device)
        # 0600 and root's, as the kernel makes it; 0644 as the udev rule would.
        for mode, readable in ((0o600 if os.geteuid() == 0 else 0, False), (0o644, True)):
            with self.subTest(mode=oct(mode)):
                os.chmod(device, mode)
                status, out, events, messages = run_command([device], code=PERMISSION_CHILD)
                if readable:
                    self.assertEqual((status, messages), (0, []))
                    self.assertEqual(events[-2:], ["SET_GPIO_STATE line 134 -> 0", "close"])
                    continue
                self.assertEqual((status, out, events), (1, "", []))
                self.assertEqual(len(messages), 1, messages)
                self.assertIn(device, messages[0])
                self.assertIn("root (sudo)", messages[0])
                # Not a rule that opens every firmware tag to a group.
                self.assertNotIn("udev", messages[0])

    def test_the_emulators_refusal_meets_the_hint_as_a_kernels_would(self):
        # The emulator's open fault answers access() too, as a node of mode
        # 0600 answers every user but its owner; a fault of the open alone
        # does not, and the module reports it.
        cases = [
            ("open=EACCES", [], [command.PERMISSION_HINT.rstrip("\n") % command.DEVICE]),
            ("open=EIO", ["open"], ["error: open: /dev/vcio: %s" % os.strerror(5)]),
        ]
        for faults, events, messages in cases:
            with self.subTest(faults=faults):
                self.assertEqual(run_command(["off", "--line", "134"], faults=faults), (1, "", events, messages))

    def test_the_advice_on_a_gpio_chip_follows_its_owner_group_and_mode(self):
        user, gpio = 1000, 997
        rule = "give the GPIO chips to a group with a udev rule, " + camera.CHIP_RULE
        cases = [
            # Raspberry Pi OS: the chip is the gpio group's.
            ((0o20660, "root", gpio, "gpio", user, [user], False), "add the user to the gpio group (sudo usermod -aG gpio $USER)"),
            ((0o20660, "root", gpio, "gpio", user, [user], True), "the user is in the gpio group, but this session"),
            ((0o20660, "root", gpio, "gpio", user, [user, gpio], True), "a sandbox or a security module"),
            # Debian's own images: root's alone, and no gpio group to join.
            ((0o20600, "root", 0, "root", user, [user], False), "it is root:root, mode 0600: " + rule),
            ((0o20600, "root", 20, "dialout", user, [user], False), "it is root:dialout, mode 0600: " + rule),
            ((0o20660, "root", 0, "root", user, [user], False), "it is root:root, mode 0660: " + rule),
            ((0o20600, "root", 0, "root", 0, [0], True), "root is refused too"),
        ]
        for arguments, advice in cases:
            with self.subTest(arguments=arguments):
                self.assertIn(advice, camera.chip_access_advice(*arguments))
                if "usermod" not in advice:
                    self.assertNotIn("usermod", camera.chip_access_advice(*arguments))


if __name__ == "__main__":
    unittest.main()
