"""The camera LED of whichever Raspberry Pi this runs on, by the road its board
offers to an ordinary member of the ``gpio`` group.

    from tallowick import CameraLED

    with CameraLED() as led:
        led.off()

The board comes from its revision code (the device tree, /proc/cpuinfo, or
only where neither has it the firmware). On the Pi 1, 2, Zero and Zero W the
LED is a line of the SoC's GPIO chip; on the Pi 3 family a line of the
firmware's expander, which the kernel offers as a GPIO chip of its own, and
which the firmware mailbox "/dev/vcio" reaches where the kernel does not.
"""

import errno
import os
import sys
import time

# The weak reference's own type, not the weakref module: that module, with
# functools and random, costs a one-shot run more than its switch does.
from _weakref import ref as _weak_ref

try:
    from tallowick import _kernel
except ImportError:
    # Python's own message speaks of a partially initialised module and a
    # circular import: run from the source folder, its tallowick/ stands in
    # front of the installed package and has no built extension.
    _here = os.path.dirname(os.path.abspath(__file__))
    if any(name.startswith("_kernel.") and name.endswith(".so") for name in os.listdir(_here)):
        raise
    raise ImportError(
        "tallowick's extension module _kernel is not built in %s: this looks like the source "
        "folder, whose tallowick/ is found before the installed package; run from another folder "
        "(cd ~), or build the tree first (tools/test or tools/example)" % _here
    )

TYPE_CHECKING = False
if TYPE_CHECKING:  # never at run time: Python 2.7 has no typing module
    from typing import Any, Callable, List, Optional, Tuple, Union

# Consumer names tell whoever finds the line held what holds it, and how
# long for. A one-shot run (tallowick on, off, toggle, state) holds it for a
# moment, as CONSUMER: the others wait for it. CameraLED's default is the
# same name, which programs already rely on; one that keeps the line longer
# than ONE_SHOT_WAIT is then told apart by the wait running out.
CONSUMER = "tallowick"
HOLD_CONSUMER = "tallowick-hold"
INDICATOR_CONSUMER = "tallowick-indicator"
INDICATOR_UNIT = "camera-led-indicator.service"
# A one-shot run holds the line for milliseconds. Whoever finds it held so
# waits while it changes hands: only a line held without a break for
# ONE_SHOT_WAIT seconds is taken for one that stays, and no run waits more
# than ONE_SHOT_LIMIT seconds in all, however many take their turns first
# (100 runs started at once on a single slow core may take that long).
ONE_SHOT_WAIT = 2.0
ONE_SHOT_LIMIT = 30.0
# Seconds between two looks at a line a one-shot run holds; the kernel
# gives no notice of a release a waiter could sleep on. Spread at random, so
# that waiters started together do not all look at once.
ONE_SHOT_POLL = (0.005, 0.05)
# A clock the wall clock's jumps leave alone, where Python has one (3.3 on).
_clock = getattr(time, "monotonic", time.time)
# The chips by their labels; expander line k is firmware line 128 + k.
SOC_CHIP = _kernel.SOC_CHIP
EXPANDER_CHIP = _kernel.EXPANDER_CHIP
FIRST_EXPANDER_LINE = _kernel.FIRST_EXPANDER_LINE
MAILBOX = "/dev/vcio"
# The rule that gives the GPIO chips to a group where the system leaves them
# root's alone (Debian's own images do; Raspberry Pi OS ships its own rule).
CHIP_RULE = 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"'
NOT_PERSISTENT = (
    "warning: this kernel returns a released SoC GPIO line to input: the camera LED will not "
    "stay as set once %s lets the line go; tallowick on --hold, off --hold and tallowick "
    "indicate keep it\n"
)


class CameraLEDError(Exception):
    """The camera LED cannot be switched here; the message, which starts with
    "error: ", says why. Nothing was driven."""


class _KernelLine(object):
    """The LED as a line of a kernel GPIO chip. Held from the first read or
    switch until close(): a read requests it as it is, and a switch then
    turns that request into an output, so the line never changes hands."""

    def __init__(self, chip, label, offset):
        # type: (Any, str, int) -> None
        self.chip = chip
        self.label = label
        self.offset = offset
        self.consumer = CONSUMER
        self.request = None  # type: Any
        self.output = False
        # When the wait for one-shot runs ends: the line seen held without
        # a break until then, or the wait too long in all; one budget for
        # the check and the request alike.
        self.deadline = None  # type: Optional[float]
        self.limit = None  # type: Optional[float]
        self.looked = None  # type: Optional[float]

    def describe(self):
        # type: () -> str
        return "line %d of %s (%s)" % (self.offset, self.chip.path, self.label)

    def failure(self, error):
        # type: (EnvironmentError) -> CameraLEDError
        return CameraLEDError("error: %s: %s" % (self.describe(), error.strerror))

    def holder(self):
        # type: () -> Optional[str]
        """The consumer holding the line, None when nobody does."""
        try:
            _, consumer, used, _ = self.chip.line_info(self.offset)
        except EnvironmentError as error:
            raise self.failure(error)
        return str(consumer) if used else None

    def held(self, consumer):
        # type: (Any) -> CameraLEDError
        return CameraLEDError("error: %s is held by %s" % (self.describe(), _holder(consumer)))

    def saw_free(self):
        # type: () -> None
        """The line was free a moment ago: it changes hands, and the wait
        for a holder that stays starts again."""
        now = _clock()
        if self.limit is None:
            self.limit = now + ONE_SHOT_LIMIT
        if now >= self.limit:
            raise self.held(_TAKING_TURNS)
        self.deadline = now + ONE_SHOT_WAIT

    def wait_for(self, consumer):
        # type: (str) -> None
        """Returns after a short pause where a one-shot run holds the line
        and has not for ONE_SHOT_WAIT seconds on end; raises the refusal
        that names the holder otherwise."""
        now = _clock()
        if self.limit is None:
            self.limit = now + ONE_SHOT_LIMIT
        if self.deadline is None:
            self.deadline = now + ONE_SHOT_WAIT
        # A hold is unbroken only as far as this run looked: time it was
        # not given a processor to look in (many runs on one core) tells
        # nothing, and is not counted.
        if self.looked is not None and now - self.looked > 2 * ONE_SHOT_POLL[1]:
            self.deadline += now - self.looked
        self.looked = now
        # The kernel shows a line being requested or let go as held by
        # nobody's name for a moment: waited for as a one-shot run is.
        if consumer not in (CONSUMER, ""):
            raise self.held(consumer)
        if now >= self.deadline:
            raise self.held(_LONG_HELD if consumer else consumer)
        if now >= self.limit:
            raise self.held(_TAKING_TURNS)
        # Only a run that finds the line held needs random (an import as
        # costly as the rest of the run).
        import random

        time.sleep(min(random.uniform(*ONE_SHOT_POLL), self.deadline - now))

    def take(self, *value):
        # type: (*bool) -> Any
        """The line requested, as it is or (given a value) as an output;
        a line another run took between the check and now is waited for as
        the check waits."""
        while True:
            try:
                return self.chip.request(self.offset, self.consumer, *value)
            except EnvironmentError as error:
                if error.errno != errno.EBUSY:
                    raise self.failure(error)
            consumer = self.holder()
            if consumer is None:
                self.saw_free()
            else:
                self.wait_for(consumer)

    def read(self):
        # type: () -> bool
        if self.request is None:
            self.request = self.take()
        try:
            return bool(self.request.get())
        except EnvironmentError as error:
            raise self.failure(error)

    def drive(self, value):
        # type: (bool) -> None
        if self.request is None:
            self.request = self.take(value)
            self.output = True
            return
        try:
            if self.output:
                self.request.set(value)
            else:
                self.request.make_output(value)
        except EnvironmentError as error:
            raise self.failure(error)
        self.output = True

    def switches(self):
        # type: () -> Tuple[Any, Any]
        """Callables that set the line, now an output, on and off, and
        raise CameraLEDError where that fails."""
        return self.request.switch(True, self.failure), self.request.switch(False, self.failure)

    def close(self):
        # type: () -> None
        if self.request is not None:
            self.request.release()
            self.request = None
        self.chip.close()


class _FirmwareLine(object):
    """The LED as a firmware line through "/dev/vcio", opened at the first
    read or switch. Used only once the device is known to open: the module
    ends the process when it cannot."""

    def __init__(self, line):
        # type: (int) -> None
        self.line = line
        self.led = None  # type: Any

    def describe(self):
        # type: () -> str
        return "firmware line %d through %s" % (self.line, MAILBOX)

    def opened(self):
        # type: () -> Any
        if self.led is None:
            import pyTallowick

            led = pyTallowick.Tallowick()
            # The module has said why on standard error.
            if led.Open(self.line) < 0:
                raise CameraLEDError("error: the firmware refused line %d" % self.line)
            self.led = led
        return self.led

    def read(self):
        # type: () -> bool
        return bool(self.opened().GetState())

    def drive(self, value):
        # type: (bool) -> None
        self.opened().SetState(1 if value else 0)

    def switches(self):
        # type: () -> Tuple[Any, Any]
        led = self.opened()
        return _kernel.calling(led.SetState, 1), _kernel.calling(led.SetState, 0)

    def close(self):
        # type: () -> None
        if self.led is not None:
            self.led.Close()
            self.led = None


class _Survey(object):
    """What this machine says of its board and camera LED, found without
    driving anything: the road to the LED, or the reason there is none."""

    def __init__(self):
        # type: () -> None
        self.lines = []  # type: List[str]
        self.road = None  # type: Union[_KernelLine, _FirmwareLine, None]
        self.problem = None  # type: Optional[str]
        self.soc = False
        try:
            self.survey()
        except CameraLEDError as error:
            self.problem = str(error)
            self.close()

    def close(self):
        # type: () -> None
        if self.road is not None:
            self.road.close()
            self.road = None

    def survey(self):
        # type: () -> None
        code, source = self.find_board()
        model = _kernel.board_model(code)
        self.lines.append("board: %s, revision 0x%x (from %s)" % (model, code, source))
        road, line, name = _kernel.camera_led(code)
        if road == "carrier":
            self.lines.append("camera LED: on the carrier board")
            raise CameraLEDError(
                "error: on a %s the carrier board decides which line drives the camera LED: "
                "give a firmware line with tallowick --line N" % model
            )
        if line is None or name is None:
            self.lines.append("camera LED: none")
            raise CameraLEDError("error: the %s (revision 0x%x) has no camera LED" % (model, code))
        if road == "soc":
            self.lines.append("camera LED: SoC GPIO %d (%s)" % (line, name))
            self.soc = True
            self.road = self.kernel_line(SOC_CHIP, line, name)
        else:
            self.lines.append(
                "camera LED: firmware line %d, expander line %d (%s)" % (line, line - FIRST_EXPANDER_LINE, name)
            )
            self.road = self.expander_line(line, name)
        self.lines.append("road: %s" % self.road.describe())

    def find_board(self):
        # type: () -> Tuple[int, str]
        found = _kernel.board_revision()
        if found is not None:
            return found[0], found[1]
        error = _kernel.probe_open(MAILBOX, False)
        if error:
            self.lines.append("board: unknown")
            raise CameraLEDError(
                "error: cannot tell which board this is: neither the device tree nor /proc/cpuinfo "
                "gives its revision, and %s cannot be opened (%s)" % (MAILBOX, os.strerror(error))
            )
        return _kernel.firmware_revision(), MAILBOX

    def kernel_line(self, label, offset, name):
        # type: (str, int, str) -> _KernelLine
        try:
            chip = _kernel.find_chip(label)
        except EnvironmentError as error:
            raise CameraLEDError(_refusal(error))
        if chip is None:
            raise CameraLEDError("error: the kernel offers no GPIO chip labelled %s" % label)
        return _checked(_KernelLine(chip, label, offset), name)

    def expander_line(self, line, name):
        # type: (int, str) -> Union[_KernelLine, _FirmwareLine]
        """Through the kernel's expander chip where this user may open it;
        through the firmware where the kernel has no such chip or refuses it
        and the mailbox opens."""
        refused = None  # type: Optional[EnvironmentError]
        try:
            chip = _kernel.find_chip(EXPANDER_CHIP)
        except EnvironmentError as error:
            chip, refused = None, error
        if chip is not None:
            return _checked(_KernelLine(chip, EXPANDER_CHIP, line - FIRST_EXPANDER_LINE), name)
        mailbox_error = _kernel.probe_open(MAILBOX, False)
        if not mailbox_error:
            return _FirmwareLine(line)
        if refused is not None:
            raise CameraLEDError(_refusal(refused))
        raise CameraLEDError(
            "error: the kernel offers no %s GPIO chip, and %s cannot be opened (%s): run as "
            "root (sudo)" % (EXPANDER_CHIP, MAILBOX, os.strerror(mailbox_error))
        )


def _refusal(error):
    # type: (EnvironmentError) -> str
    if error.errno in (errno.EPERM, errno.EACCES):
        return "error: %s may not be opened by this user (%s): %s" % (
            error.filename, error.strerror, _chip_access(error.filename))
    return "error: %s cannot be opened: %s" % (error.filename, error.strerror)


def _chip_access(path, uid=None, groups=None):
    # type: (str, Optional[int], Optional[List[int]]) -> str
    """How a user comes to open the chip, from who owns it here: this
    process's user and groups unless others are given."""
    import grp
    import pwd

    try:
        status = os.stat(path)
    except EnvironmentError:
        return "the user needs the group the GPIO chips belong to (see \"Permissions\" in the README)"
    if uid is None:
        uid = os.geteuid()
    if groups is None:
        groups = os.getgroups() + [os.getegid()]

    def name_of(lookup, number):
        # type: (Callable[[int], Any], int) -> str
        try:
            return str(lookup(number)[0])
        except KeyError:
            return str(number)

    try:
        user = pwd.getpwuid(uid)
        listed = status.st_gid == user.pw_gid or user.pw_name in grp.getgrgid(status.st_gid).gr_mem
    except KeyError:
        listed = False
    return chip_access_advice(status.st_mode, name_of(pwd.getpwuid, status.st_uid), status.st_gid,
                              name_of(grp.getgrgid, status.st_gid), uid, groups, listed)


def chip_access_advice(mode, owner, gid, group, uid, groups, listed):
    # type: (int, str, int, str, int, List[int], bool) -> str
    """The advice for a user refused a chip of this mode, owner and group:
    uid and groups are the process's, listed whether the user database puts
    the user in the chip's group."""
    if uid == 0:
        return "root is refused too: a sandbox (a systemd unit's DeviceAllow=) or a security module bars the chip"
    if gid != 0 and mode & 0o060 == 0o060:
        if gid in groups:
            return "the %s group may open it, yet this process is refused: a sandbox or a security module bars the chip" % (
                group,)
        if listed:
            return "the user is in the %s group, but this session started before: log in again" % group
        return "add the user to the %s group (sudo usermod -aG %s $USER) and log in again" % (group, group)
    return (
        "it is %s:%s, mode %04o: give the GPIO chips to a group with a udev rule, %s, then add the user to "
        "that group (see \"Permissions\" in the README)" % (owner, group, mode & 0o7777, CHIP_RULE)
    )


# A one-shot run's consumer name on a line held for longer than the wait
# without a break, or taken by one run after another for too long.
_LONG_HELD = object()
_TAKING_TURNS = object()


def _holder(consumer):
    # type: (Any) -> str
    """The holder as it is: the kernel's consumer string, and for our own
    consumers that stay, which they are and how to stop them."""
    if consumer == INDICATOR_CONSUMER:
        return "%r, the camera LED indicator (tallowick indicate): stop it first (sudo systemctl stop %s)" % (
            consumer, INDICATOR_UNIT)
    if consumer == HOLD_CONSUMER:
        return "%r, a tallowick on --hold or off --hold that keeps it: stop that first (SIGTERM, or its unit)" % (
            consumer,)
    if consumer is _LONG_HELD:
        return "%r for over %g s, longer than one-shot tallowick runs take (a program using tallowick.CameraLED " \
               "keeps it): stop that first" % (CONSUMER, ONE_SHOT_WAIT)
    if consumer is _TAKING_TURNS:
        return "%r, one-shot tallowick runs taking it one after another for over %g s: try again later" % (
            CONSUMER, ONE_SHOT_LIMIT)
    return repr(consumer) if consumer else "another user"


def _checked(kernel_line, name):
    # type: (_KernelLine, str) -> _KernelLine
    """The line, once its chip says it bears the camera LED's name and nobody
    holds it (a one-shot run is waited for); closed otherwise."""
    try:
        try:
            line_name, consumer, used, _ = kernel_line.chip.line_info(kernel_line.offset)
        except EnvironmentError as error:
            raise kernel_line.failure(error)
        if line_name != name:
            raise CameraLEDError(
                "error: %s is named %r, not %s: not the camera LED as this board is known; not switched" % (
                    kernel_line.describe(), str(line_name), name))
        if used:
            while consumer is not None:
                kernel_line.wait_for(str(consumer))
                consumer = kernel_line.holder()
            kernel_line.saw_free()
    except CameraLEDError:
        kernel_line.close()
        raise
    return kernel_line


class CameraLED(object):
    """The board's camera LED: on(), off(), toggle(), is_lit, where and
    close(). Raises CameraLEDError, nothing driven, when it cannot be
    switched here, and where a switch fails. The line is held from the first read or switch
    until close() (or the end of a with block), under the consumer name
    given (what the kernel shows whoever looks at the line). A caller that
    keeps the line for as long as the level matters passes holding=True:
    the warning that this kernel lets a released line go back to input is
    not for it."""

    # on() and off() are the object's own: from the first switch on, the
    # road's switches, which only set the line, so that a switch costs no
    # more than the line's own set. Slots give them the texts help() shows,
    # and the quickest lookup there is; a method of the class behind an
    # attribute of the object would slow every switch.
    __slots__ = {
        "on": "on(): lights the LED.\n\nRaises CameraLEDError where the switch fails, ValueError once closed.",
        "off": "off(): switches the LED off.\n\nRaises CameraLEDError where the switch fails, ValueError once "
               "closed.",
        "_road": None,
        "_warning": None,
        "_where": None,
        "__weakref__": None,
    }

    def __init__(self, consumer=CONSUMER, holding=False):
        # type: (str, bool) -> None
        """Finds the board's LED and the road to it, driving nothing.

        consumer is the name the line is held under (1 to 31 printable
        ASCII characters); holding=True leaves out the warning for kernels
        that let a released line go."""
        _check_arguments(consumer, holding)
        survey = _Survey()
        if survey.problem is not None:
            raise CameraLEDError(survey.problem)
        self._road = survey.road  # type: Any
        if isinstance(self._road, _KernelLine):
            self._road.consumer = consumer
        # Read once: a switch must cost no more than the line's own.
        self._warning = None  # type: Optional[str]
        if survey.soc and not holding and _kernel.soc_outputs_persist() is not True:
            self._warning = NOT_PERSISTENT % CONSUMER
        self._where = _where_text(survey)
        self._first_switches()

    @property
    def where(self):
        # type: () -> str
        """The board, where its camera LED is and the road to it, as
        `tallowick where` prints them."""
        return self._where

    @property
    def is_lit(self):
        # type: () -> bool
        """True while the LED is lit, read from its line; nothing changes."""
        return bool(self._opened().read())

    def toggle(self):
        # type: () -> None
        """Switches the LED to the other state, as read from its line."""
        if self._opened().read():
            self.off()
        else:
            self.on()

    def close(self):
        # type: () -> None
        """Lets the line go; harmless when closed already."""
        self._first_switches()
        if self._road is not None:
            self._road.close()
            self._road = None

    def __enter__(self):
        # type: () -> CameraLED
        return self

    def __exit__(self, *exc_info):
        # type: (*Any) -> None
        self.close()

    def _opened(self):
        # type: () -> Any
        if self._road is None:
            raise ValueError("the camera LED has been closed")
        return self._road

    def _first_switches(self):
        # type: () -> None
        """on() and off() until the first switch, which takes the line as an
        output. They know the LED only weakly: a forgotten CameraLED still
        lets its line go at once."""
        ref = _weak_ref(self)

        def first_switch(value):
            # type: (bool) -> None
            led = ref()
            if led is not None:
                led._switch(value)

        self.on = _kernel.calling(first_switch, True)
        self.off = _kernel.calling(first_switch, False)

    def _switch(self, value):
        # type: (bool) -> None
        road = self._opened()
        if self._warning is not None:
            sys.stderr.write(self._warning)
            self._warning = None
        road.drive(value)
        self.on, self.off = road.switches()


# What a consumer name may hold: the kernel keeps 31 bytes of it and shows it
# to whoever finds the line held, which a name cut short, with control
# characters or in bytes Python 2.7 would encode otherwise does not serve.
_CONSUMER_CHARACTERS = frozenset(chr(code) for code in range(0x20, 0x7F))
_LONGEST_CONSUMER = 31
_TEXT_TYPES = (str, bytes, type(u""))


def _check_arguments(consumer, holding):
    # type: (Any, Any) -> None
    if not isinstance(consumer, (str, type(u""))):
        raise TypeError("consumer is a str, not %s" % type(consumer).__name__)
    if not (0 < len(consumer) <= _LONGEST_CONSUMER and set(consumer) <= _CONSUMER_CHARACTERS):
        raise ValueError("consumer is 1 to %d printable ASCII characters, not %r" % (_LONGEST_CONSUMER, consumer[:64]))
    # "no" and "False" would be true.
    if isinstance(holding, _TEXT_TYPES):
        raise TypeError("holding is True or False, not %s" % type(holding).__name__)


def where():
    # type: () -> Tuple[str, Optional[str]]
    """The lines `tallowick where` prints, and the reason the LED cannot be
    switched here (None when it can)."""
    survey = _Survey()
    survey.close()
    return _where_text(survey), survey.problem


def _where_text(survey):
    # type: (_Survey) -> str
    return "\n".join(survey.lines + ["may switch it: %s" % ("no" if survey.problem else "yes")])
