"""Standard output and error that a run outlives.

The indicator runs for months with its output in a pipe, a journal or a
file, and the command runs from scripts that may close or fill either: a
lost channel must cost the run its messages, never its LED. A write that
fails (a broken pipe, a full disk, a closed descriptor, no stream at all)
marks the channel lost and every later write goes nowhere; whoever wrote
decides whether and where to say so.
"""

import errno
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # never at run time: Python 2.7 has no typing module
    from typing import Any, Optional, Tuple

# What Output.lost says of a descriptor that was closed before the run began.
CLOSED = "it is closed"


class Output(object):
    """A text stream whose failures are kept instead of raised. lost is None
    until a write or flush fails, then the reason (the system's words).
    noted is for whoever reported the loss, so that it is reported once."""

    def __init__(self, stream, descriptor=None, closed=False):
        # type: (Any, Optional[int], bool) -> None
        self.stream = stream
        # The process's own descriptor behind stream, when the caller owns
        # the process (the command does; a library does not).
        self.descriptor = descriptor
        self.lost = CLOSED if closed or stream is None else None  # type: Optional[str]
        # Whether anything was to be written: a channel closed from the start
        # is only missed by a run that had something to say.
        self.used = False
        self.noted = False

    def write(self, text):
        # type: (str) -> None
        self.used = True
        if self.lost is None:
            try:
                self.stream.write(text)
            except UnicodeError:
                # Text this stream cannot encode: the caller's fault, not a
                # lost channel.
                raise
            except (EnvironmentError, ValueError) as error:
                self._lose(error)

    def flush(self):
        # type: () -> None
        if self.lost is None:
            try:
                self.stream.flush()
            except (EnvironmentError, ValueError) as error:
                self._lose(error)

    def _lose(self, error):
        # type: (Exception) -> None
        code = getattr(error, "errno", None)
        # ValueError: a stream closed under the writer.
        self.lost = os.strerror(code) if code else CLOSED
        if self.descriptor is None:
            return
        # What the stream still buffers would fail again at the interpreter's
        # last flush ("Exception ignored ... BrokenPipeError"), and Python 2.7's
        # file destructor would complain: "/dev/null" takes it instead.
        _to_null(self.descriptor)
        try:
            self.stream.flush()
        except (EnvironmentError, ValueError):
            pass


def _to_null(descriptor):
    # type: (int) -> None
    try:
        null = os.open(os.devnull, os.O_RDWR)
    except EnvironmentError:
        return
    if null != descriptor:
        os.dup2(null, descriptor)
        os.close(null)


def _is_closed(descriptor):
    # type: (int) -> bool
    try:
        os.fstat(descriptor)
    except EnvironmentError as error:
        return error.errno == errno.EBADF
    return False


def process_streams():
    # type: () -> Tuple[Output, Output]
    """Standard output and error of this process as Outputs. A descriptor 0,
    1 or 2 that is closed gets "/dev/null" first: otherwise the next file
    opened (a GPIO chip, "/dev/vcio") would take its number, and whatever is
    written to standard output or error (the module's messages too) would
    go to the device."""
    closed = [_is_closed(descriptor) for descriptor in (0, 1, 2)]
    for descriptor in (0, 1, 2):
        if closed[descriptor]:
            _to_null(descriptor)
    return (_process_output(sys.stdout, 1, closed[1]), _process_output(sys.stderr, 2, closed[2]))


def _process_output(stream, descriptor, closed):
    # type: (Any, int, bool) -> Output
    if isinstance(stream, Output):
        return stream
    try:
        own = stream is not None and stream.fileno() == descriptor
    except (AttributeError, EnvironmentError, ValueError):
        # A stream of the caller's (a test's capture, an io.StringIO).
        own = False
    return Output(stream, descriptor if own else None, closed and own)
