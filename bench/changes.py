"""The indicator followed through a long run of changes, as fast as it
follows them: tallowick.indicator.indicate() in a thread of this process,
with a short interval between its reads, on an emulated Zero W whose
camera regulator this script flips from the main thread.

    LD_PRELOAD=LIB VCIOEMU_LIBRARY=LIB VCIOEMU_REVISION=0x9000c1 \\
    PYTHONPATH=PACKAGE:tests/python python changes.py [--changes N] [--interval S]

A change is followed when the indicator's line for it comes within
LOST_AFTER seconds and the LED's line, read from the emulator, is held at
the camera's power level by then; only then is the next flip made. Resident
memory (VmRSS) and open descriptors are read from /proc/self after the
warm-up and every tenth of the run; the processor time of the indicator's
thread (and of the whole process, the flipping included) is divided by the
changes. One JSON document goes to standard output; bench/report.py prints
it. Python 2.7 and 3.
"""

import json
import os
import platform
import select
import shutil
import sys
import tempfile
import threading
import time

from tallowick import indicator
import vcioemu

LIT = indicator.LIT.rstrip("\n")
DARK = indicator.DARK.rstrip("\n")
# The Zero W's LED: line 40 of the SoC's chip.
CHIP, OFFSET = 0, 40
LOST_AFTER = 5.0
# Share of the run taken as the warm-up: the interpreter's free lists and
# the allocator's arenas settle within it.
WARM_UP = 0.05
SAMPLES = 10


def status_kib(field):
    with open("/proc/self/status") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def thread_seconds():
    """Processor seconds of the main thread and of all the others."""
    main = others = 0
    pid = os.getpid()
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/schedstat" % task) as stream:
            spent = int(stream.read().split()[0])
        if int(task) == pid:
            main += spent
        else:
            others += spent
    return main / 1e9, others / 1e9


class Pipe(object):
    """The indicator's standard output: each write goes to a pipe this
    thread reads, so that its arrival is seen without polling."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        self.pending = b""

    def write(self, text):
        os.write(self.write_fd, text.encode("ascii"))

    def flush(self):
        pass

    def next_line(self, timeout):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.read_fd], [], [], timeout)
            if not ready:
                return None
            self.pending += os.read(self.read_fd, 4096)
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("ascii")

    def close(self):
        os.close(self.read_fd)
        os.close(self.write_fd)


class Regulator(object):
    """The camera's regulator in a folder the emulator serves as the
    regulator class."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="bench-changes-")
        device = os.path.join(self.root, "regulator.3")
        os.mkdir(device)
        with open(os.path.join(device, "name"), "w") as stream:
            stream.write("cam1-reg\n")
        self.state = os.path.join(device, "state")
        self.scratch = self.state + ".new"
        self.enabled = True
        self.flip()
        vcioemu.regulators(self.root)

    def remove(self):
        vcioemu.regulators(None)
        shutil.rmtree(self.root, ignore_errors=True)

    def flip(self):
        # One rename: a read never meets a half written file.
        self.enabled = not self.enabled
        with open(self.scratch, "w") as stream:
            stream.write("enabled\n" if self.enabled else "disabled\n")
        os.rename(self.scratch, self.state)


class Stop(object):
    def __init__(self):
        self.stopped = False

    def is_set(self):
        return self.stopped


def run(changes, interval):
    result = {"kind": "changes", "python": platform.python_version(), "changes": changes,
              "interval_s": interval, "fds_before": descriptors()}
    regulator = Regulator()
    out, err = Pipe(), Pipe()
    stop = Stop()
    failure = []

    def follow():
        try:
            indicator.indicate(stop, None, out, err, interval=interval)
        except BaseException as error:  # reported by the main thread
            failure.append(repr(error))
            out.write("FAILED\n")

    thread = threading.Thread(target=follow)
    thread.start()
    followed = missed = 0
    samples = []
    warm_up = max(1, int(changes * WARM_UP))
    every = max(1, (changes - warm_up) // SAMPLES)
    try:
        first = out.next_line(60.0)
        if first != DARK:
            raise RuntimeError("the indicator began with %r, not %r" % (first, DARK))
        start = time.time()
        for number in range(1, changes + 1):
            regulator.flip()
            due = LIT if regulator.enabled else DARK
            got = out.next_line(LOST_AFTER)
            line = vcioemu.gpio_line(CHIP, OFFSET)
            if got == due and line == (int(regulator.enabled), True, True):
                followed += 1
            else:
                missed += 1
                if got is None:
                    raise RuntimeError("change %d: no line within %g s" % (number, LOST_AFTER))
                if got not in (LIT, DARK):
                    raise RuntimeError("change %d: %r" % (number, got))
            if number == warm_up or (number > warm_up and (number - warm_up) % every == 0):
                main, others = thread_seconds()
                samples.append((number, status_kib("VmRSS"), descriptors(), main, others, time.time()))
        result["wall_s"] = time.time() - start
    except RuntimeError as error:
        failure.append(str(error))
    finally:
        stop.stopped = True
        thread.join()
    line = vcioemu.gpio_line(CHIP, OFFSET)
    words = []
    while True:
        said = err.next_line(0)
        if said is None:
            break
        words.append(said)
    out.close()
    err.close()
    regulator.remove()
    result.update(
        followed=followed,
        missed=missed,
        samples=samples,
        after_stop={"level": line[0], "output": line[1], "held": line[2]},
        fds_after=descriptors(),
        stderr=words,
    )
    if failure:
        result["fault"] = "; ".join(failure)
    return result


def main():
    args = sys.argv[1:]
    changes, interval = 100000, 0.001
    while args:
        name, value = args.pop(0), args.pop(0)
        if name == "--changes":
            changes = int(value)
        elif name == "--interval":
            interval = float(value)
        else:
            raise SystemExit("unknown argument %r" % name)
    json.dump(run(changes, interval), sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
