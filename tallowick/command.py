"""The tallowick command: switches the camera LED (or any firmware GPIO line)
from a shell, a cron job or a systemd unit.

    tallowick off [--line N]      switch the LED off
    tallowick on [--line N]       switch it on
    tallowick toggle [--line N]   switch it to the other state
    tallowick state [--line N]    print "on" or "off"
    tallowick indicate [--line N] light the LED while the camera is powered,
                                  until SIGTERM, SIGINT or SIGHUP
    tallowick where               say where this board's LED is, and whether
                                  this user may switch it
    tallowick --version

on and off take --hold: the line is kept, at the level set, until SIGTERM,
SIGINT or SIGHUP, for kernels that let a released line go back to input.

Without --line the LED is found as tallowick.CameraLED finds it, on every
board; --line N drives firmware line N through "/dev/vcio".

Exit status 0 on success; 1 when the LED cannot be switched here, the module
refuses or fails, the system refuses anything else (one "error: " line on
standard error), or the output that is the action's result (state, where,
--version, --help) cannot be written: a broken pipe, a full disk, a closed
standard output (one "error: " line, the action itself done); 2 for a usage
error. An action with nothing to print (on, off, toggle, --hold) does not
miss a standard output that is closed or lost. The indicator notes a lost
standard output once on standard error, goes on following the camera and
ends with its usual status. Where standard error is lost too, nothing is
said, and the status is the same.

Every argument is taken as text and checked before anything is opened: a
line number is 1 to 10 ASCII digits (no other script's digits, no sign, no
spaces) up to 2147483647, and each option is given at most once.

The arguments are parsed by hand: importing argparse costs more than the
rest of a run, and the command is started at boot and from scripts.
"""

import os
import sys
import time

from tallowick import __version__
from tallowick import _output

TYPE_CHECKING = False
if TYPE_CHECKING:  # never at run time: Python 2.7 has no typing module
    from typing import Any, Optional, Sequence
    from tallowick.camera import CameraLED

# The path the module opens; the permission check looks at the same one.
DEVICE = "/dev/vcio"
# The module takes a line as a C int.
LARGEST_LINE = 2 ** 31 - 1
# Its digits at most, leading zeros included: the length is checked before
# int() sees the text, which would spend its time on a huge one or refuse it
# with a message about Python's own limits.
LINE_DIGITS = len(str(LARGEST_LINE))
DIGITS = frozenset("0123456789")
# How much of an argument a usage message repeats.
SHOWN = 40
ACTIONS = ("off", "on", "toggle", "state", "indicate", "where")
# Seconds between two looks at whether a signal came, while a line is held.
HOLD_WAIT = 0.25

USAGE = (
    "usage: tallowick {off,on} [--line N] [--hold] | {toggle,state,indicate} [--line N] | where "
    "| --version\n"
)
HELP = USAGE + """
Switches the Raspberry Pi camera LED of whichever board this runs on.

  off        switch the LED off
  on         switch it on
  toggle     switch it to the other state
  state      print "on" or "off"
  indicate   light the LED while the camera is powered and switch it off
             when it is not, until SIGTERM, SIGINT or SIGHUP (then off); one
             line per change on standard output
  where      print the board, where its LED is, the road to it and whether
             this user may switch it (exit status 1 when not)

  --line N   firmware GPIO line N through /dev/vcio instead of the board's LED
  --hold     with on or off: keep the line at that level until SIGTERM, SIGINT
             or SIGHUP, where the kernel would let a released line go
  --version  print the version and exit
  -h, --help print this help and exit

Each option at most once; N is 0 to 2147483647 in ASCII digits.
Exit status: 0 done; 1 the LED cannot be switched here, a failure, or the
output of state, where, --version or --help lost (a broken pipe, a full disk,
a closed standard output); 2 a usage error.
"""
PERMISSION_HINT = (
    "error: %s is not readable by this user: run as root (sudo), or from the package's "
    "systemd unit (see \"Permissions\" in the README)\n"
)


class UsageError(Exception):
    pass


def shown(text):
    # type: (str) -> str
    """An argument as a message repeats it: quoted, in ASCII (the bytes of
    an argument that is no text in the locale escaped), and cut short."""
    cut = text[:SHOWN]
    # ascii() is Python 3's; Python 2.7's repr() of its byte strings is ASCII.
    quoted = (ascii if str is not bytes else repr)(cut)  # noqa: F821
    return quoted + ("..." if len(text) > SHOWN else "")


def parse_line(text):
    # type: (str) -> int
    # ASCII digits only: str.isdigit() would take any script's digits (Arabic-Indic three),
    # superscripts and circled numbers, int() also " 7", "+7" and "0_7".
    if 0 < len(text) <= LINE_DIGITS and set(text) <= DIGITS and int(text) <= LARGEST_LINE:
        return int(text)
    raise UsageError("--line takes a line number from 0 to %d, not %s" % (LARGEST_LINE, shown(text)))


class Options(object):
    """What the command line asks for."""

    def __init__(self, action, line=None, hold=False):
        # type: (str, Optional[int], bool) -> None
        self.action = action
        # The firmware line given; None for the board's camera LED.
        self.line = line
        self.hold = hold

    def until_signalled(self):
        # type: () -> Optional[Signalled]
        """What ends a run that keeps its line until a signal, installed
        before the line is taken; None for the others."""
        if self.hold or self.action == "indicate":
            return Signalled().install()
        return None


def parse(args):
    # type: (Sequence[str]) -> Options
    """The action (one of ACTIONS, "help" or "version"), the firmware line
    and whether to hold it."""
    action = None  # type: Optional[str]
    line = None  # type: Optional[int]
    hold = False
    rest = list(args)
    while rest:
        arg = rest.pop(0)
        if arg in ("-h", "--help"):
            return Options("help")
        if arg == "--version":
            return Options("version")
        if arg == "--hold":
            if hold:
                raise UsageError("--hold given twice")
            hold = True
        elif arg == "--line" or arg.startswith("--line="):
            # Twice is refused rather than the last taken: a script that
            # built its command line wrong must not drive another line.
            if line is not None:
                raise UsageError("--line given twice")
            if arg == "--line" and not rest:
                raise UsageError("--line needs a line number")
            line = parse_line(rest.pop(0) if arg == "--line" else arg[len("--line="):])
        elif arg in ACTIONS and action is None:
            action = arg
        elif arg in ACTIONS:
            raise UsageError("one action at a time, not %s and %s" % (action, arg))
        else:
            raise UsageError("unknown argument %s" % (shown(arg),))
    if action is None:
        raise UsageError("say what to do: off, on, toggle, state, indicate or where")
    if action == "where" and line is not None:
        raise UsageError("where takes no --line")
    if hold and action not in ("on", "off"):
        raise UsageError("--hold goes with on or off, not %s" % action)
    return Options(action, line, hold)


class Signalled(object):
    """Set by SIGTERM, SIGINT or SIGHUP once installed: what stops a held
    line or the indicator. It sleeps rather than waits on a threading.Event,
    which a signal handler may not set: the waiting thread can hold its
    lock. signal is imported by the runs that keep a line alone: Python 3's
    signal module loads enum, which costs a one-shot run more than its
    switch."""

    def __init__(self):
        # type: () -> None
        self.signalled = False

    def install(self):
        # type: () -> Signalled
        import signal

        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, self.set)
            # Python 2.7 would have a signal fail the system call it meets
            # (a write to a full pipe raised EINTR out of the indicator);
            # the waits that must end on one are never restarted anyway.
            signal.siginterrupt(signum, False)
        return self

    def set(self, *_):
        # type: (*Any) -> None
        self.signalled = True

    def is_set(self):
        # type: () -> bool
        return self.signalled

    def wait(self, timeout):
        # type: (float) -> bool
        if not self.signalled:
            time.sleep(timeout)
        return self.signalled


def hold_until_signalled(stop, check=None):
    # type: (Signalled, Optional[Any]) -> None
    # check reads the held line: a line gone with its chip ends the hold
    # with its error within a second, not at the signal.
    while not stop.wait(HOLD_WAIT):
        if check is not None:
            check()


def act(action, led):
    # type: (str, CameraLED) -> None
    if action == "state":
        sys.stdout.write("on\n" if led.is_lit else "off\n")
    elif action == "toggle":
        led.toggle()
    elif action == "on":
        led.on()
    else:
        led.off()


def run_where():
    # type: () -> int
    from tallowick import camera

    text, problem = camera.where()
    sys.stdout.write(text + "\n")
    if problem is not None:
        sys.stdout.flush()
        sys.stderr.write(problem + "\n")
    return 0 if problem is None else 1


def run_camera_led(options):
    # type: (Options) -> int
    from tallowick import camera

    stop = options.until_signalled()
    try:
        if options.action == "indicate":
            from tallowick.indicator import indicate

            indicate(stop)
            return 0
        consumer = camera.HOLD_CONSUMER if options.hold else camera.CONSUMER
        with camera.CameraLED(consumer=consumer, holding=options.hold) as led:
            act(options.action, led)
            if stop is not None:
                hold_until_signalled(stop, lambda: led.is_lit)
    except camera.CameraLEDError as error:
        sys.stderr.write("%s\n" % (error,))
        return 1
    return 0


class FirmwareLineLED(object):
    """Firmware line N through the module, as an LED the indicator can
    drive. The module ends the process, with its message, on any failure."""

    def __init__(self, led):
        # type: (Any) -> None
        self.led = led

    def on(self):
        # type: () -> None
        self.led.SetState(1)

    def off(self):
        # type: () -> None
        self.led.SetState(0)


def run_line(options, line):
    # type: (Options, int) -> int
    import pyTallowick

    # Without this the user gets the module's bare "Permission denied". Root
    # passes os.access whatever the mode, as it passes the open.
    if os.path.exists(DEVICE) and not os.access(DEVICE, os.R_OK):
        sys.stderr.write(PERMISSION_HINT % DEVICE)
        return 1
    stop = options.until_signalled()
    led = pyTallowick.Tallowick()
    # A refused line has been reported by the module already.
    if led.Open(line) < 0:
        return 1
    try:
        if options.action == "state":
            sys.stdout.write("on\n" if led.GetState() else "off\n")
        elif options.action == "toggle":
            led.SetState(0 if led.GetState() else 1)
        elif options.action == "indicate":
            from tallowick.indicator import indicate

            indicate(stop, FirmwareLineLED(led))
        else:
            led.SetState(1 if options.action == "on" else 0)
            # The firmware keeps the level anyway; the command waits all the
            # same, as it does on the kernel's road.
            if stop is not None:
                hold_until_signalled(stop)
    finally:
        led.Close()
    return 0


LOST_OUTPUT = "error: cannot write to standard output: %s\n"


def describe(error):
    # type: (EnvironmentError) -> str
    """An error of the system as one line says it: the file and the
    system's words, without Python's "[Errno N]"."""
    if not error.strerror:
        return str(error)
    if error.filename is not None:
        return "%s: %s" % (error.filename, error.strerror)
    return error.strerror


def main(argv=None):
    # type: (Optional[Sequence[str]]) -> int
    """Runs the command with these arguments (default: the process's) and
    returns its exit status."""
    out, err = _output.process_streams()
    saved = sys.stdout, sys.stderr
    # For the run, sys.stdout and sys.stderr are the Outputs: what the
    # package writes (the warning of a line that does not persist, the
    # indicator's lines) cannot fail the run either.
    sys.stdout, sys.stderr = out, err  # type: ignore[assignment]
    try:
        try:
            status = run(sys.argv[1:] if argv is None else argv)
        except EnvironmentError as error:
            # Whatever the system refuses that nothing on the way expected:
            # one line, as every other failure, never a traceback.
            err.write("error: %s\n" % describe(error))
            status = 1
        out.flush()
        if out.lost is not None and out.used and not out.noted:
            out.noted = True
            err.write(LOST_OUTPUT % out.lost)
            status = status or 1
        err.flush()
    finally:
        sys.stdout, sys.stderr = saved
    return status


def run(args):
    # type: (Sequence[str]) -> int
    try:
        options = parse(args)
    except UsageError as error:
        sys.stderr.write("%stallowick: error: %s\n" % (USAGE, error))
        return 2
    if options.action == "help":
        sys.stdout.write(HELP)
        return 0
    if options.action == "version":
        sys.stdout.write("tallowick %s\n" % __version__)
        return 0
    if options.action == "where":
        return run_where()
    if options.line is None:
        return run_camera_led(options)
    return run_line(options, options.line)
