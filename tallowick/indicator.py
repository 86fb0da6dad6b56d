"""The camera LED as the camera's recording light: lit while the camera is
powered, off otherwise, as the firmware's camera stack once kept it.

    import threading
    from tallowick.indicator import camera_powered, indicate

    camera_powered()            # True, False, or None: no camera regulator
    stop = threading.Event()
    indicate(stop)              # follows the camera until stop is set

The kernel shows whether the camera runs through the regulator the camera
overlays give the sensor ("cam1-reg", "cam0-reg"): the sensor drivers enable
it only while a camera is in use, and any user may read its state.
"""

import numbers
import sys

from tallowick import camera
from tallowick import _kernel
from tallowick._output import Output

TYPE_CHECKING = False
if TYPE_CHECKING:  # never at run time: Python 2.7 has no typing module
    from typing import Any, IO, Optional

# Seconds between two reads of the camera's power: a change shows within
# this (plus a switch). The reads happen in the extension, without waking
# the interpreter: an idle round is one sleep and one small file read.
INTERVAL = 0.2
# Seconds the extension's wait goes on before the loop looks at stop again
# (a signal cuts it short): how soon a program's stop.set() is seen.
STOP_CHECK = 0.5
# Seconds between two looks for a regulator while there is none: at boot the
# camera's driver may come after the indicator.
RESCAN = 2.0

LIT = "LED on: camera powered\n"
DARK = "LED off: camera not powered\n"
STOPPED = "LED off: indicator stopped\n"
MISSING = (
    "warning: no camera power regulator (cam1-reg or cam0-reg) in /sys/class/regulator: "
    "the camera LED stays off until one appears\n"
)
# Said once a regulator appears after MISSING was.
FOUND = "camera power regulator found: %s\n"
# Said once, on standard error, when standard output is lost.
LOST = "warning: cannot write to standard output (%s): the camera LED goes on following the camera\n"
# The longest interval the extension's wait takes.
LONGEST_INTERVAL = 86400.0

def camera_powered():
    # type: () -> Optional[bool]
    """True while the camera is powered, False while it is not, None where
    the kernel shows no camera regulator (no camera found at boot)."""
    power = _kernel.camera_power()
    power.scan()
    return power.read()


class _Follower(object):
    """One round at a time: reads the camera's power, as little as the
    answer needs, and switches the LED when it changed."""

    def __init__(self, led, out, err):
        # type: (Any, Output, Output) -> None
        self.led = led
        self.out = out
        self.err = err
        self.power = _kernel.camera_power()
        self.lit = None  # type: Optional[bool]
        self.next_scan = 0.0
        self.said_missing = False

    def look_again(self):
        # type: () -> Optional[bool]
        now = _kernel.monotonic()
        if now < self.next_scan:
            return None
        self.next_scan = now + RESCAN
        try:
            found = self.power.scan()
        except EnvironmentError:
            found = 0
        if found:
            if self.said_missing:
                self.warn(FOUND % ", ".join(self.power.names))
            self.said_missing = False
            return self.power.read()
        if not self.said_missing:
            self.warn(MISSING)
            self.said_missing = True
        return None

    def say(self, text):
        # type: (str) -> None
        """A line on out; its loss, once, on err: the LED goes on all the
        same, as it does where err is lost too."""
        self.out.write(text)
        self.out.flush()
        if self.out.lost is not None and not self.out.noted:
            self.out.noted = True
            self.warn(LOST % self.out.lost)

    def warn(self, text):
        # type: (str) -> None
        self.err.write(text)
        self.err.flush()

    def round(self, state):
        # type: (Optional[bool]) -> Optional[bool]
        """Switches the LED to the camera's power state, as last read (None:
        no regulator known); returns the state it settled on."""
        if state is None:
            state = self.look_again()
        lit = bool(state)
        if lit != self.lit:
            # The first switch takes the line as an output at this level.
            if lit:
                self.led.on()
            else:
                self.led.off()
            self.lit = lit
            self.say(LIT if lit else DARK)
        return state

    def follow(self, stop, interval):
        # type: (Any, float) -> None
        state = self.power.read()
        while not stop.is_set():
            state = self.power.wait(self.round(state), interval, STOP_CHECK)

    def finish(self):
        # type: () -> None
        # Off even when stopped before its first switch: a stop that comes
        # while the line is being found must not leave the LED as the
        # firmware lit it at boot.
        self.led.off()
        if self.lit:
            self.say(STOPPED)


def indicate(stop, led=None, out=None, err=None, interval=INTERVAL):
    # type: (Any, Any, Optional[IO[str]], Optional[IO[str]], float) -> None
    """Keeps the camera LED lit while the camera is powered and off while it
    is not, until stop (a threading.Event, or anything with is_set()) is set,
    which it sees within half a second; then switches it off (after a stop
    that came before its first switch too: the firmware may have lit the
    LED). Each change is one line on out (default: standard output); the
    lack of a regulator one line on err.
    Neither may fail it: a write that raises (a broken pipe, a full disk, a
    closed stream) loses that stream for the rest of the run, the loss of
    out is said once on err, and the LED goes on following the camera.
    interval is a number of seconds (not text) above 0 and up to a day.

    Without led the board's camera LED is taken, held as consumer
    "tallowick-indicator" for the whole run, and let go at the end. Raises
    camera.CameraLEDError where it cannot be had or a switch fails; the LED
    is then left off where that is still possible."""
    interval = _seconds(interval)
    lines = _output(sys.stdout if out is None else out)
    warnings = _output(sys.stderr if err is None else err)
    own = led is None
    if own:
        led = camera.CameraLED(consumer=camera.INDICATOR_CONSUMER, holding=True)
    follower = _Follower(led, lines, warnings)
    try:
        follower.follow(stop, interval)
        follower.finish()
    except BaseException:
        _leave_dark(follower)
        raise
    finally:
        if own:
            led.close()


def _leave_dark(follower):
    # type: (_Follower) -> None
    # After a failed switch the line may be gone with its chip: what can
    # still be done is done, and the first failure is the one reported.
    if follower.lit is None:
        return
    try:
        follower.led.off()
    except (camera.CameraLEDError, EnvironmentError, ValueError):
        pass


def _output(stream):
    # type: (Any) -> Output
    # The command hands its own, which know whether the loss was said.
    return stream if isinstance(stream, Output) else Output(stream)


def _seconds(interval):
    # type: (Any) -> float
    # Checked before the line is taken: the extension would refuse it only
    # at the first wait, with the LED already switched. Text ("0.2") is
    # refused even where float() would take it, and so is a bool.
    if isinstance(interval, bool) or not isinstance(interval, numbers.Real):
        raise TypeError("interval is a number of seconds, not %s" % type(interval).__name__)
    seconds = float(interval)
    # Written so that NaN fails it too.
    if not 0.0 < seconds <= LONGEST_INTERVAL:
        raise ValueError("interval is above 0 and at most %d seconds, not %r" % (LONGEST_INTERVAL, interval))
    return seconds
