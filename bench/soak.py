"""`tallowick indicate` as a whole process for hours, in real time, against
the firmware emulator on an emulated Zero W: the camera's regulator flipped
at random moments, each flip only once the previous change has been seen.

    python3 soak.py --emulator LIB --python EXE FOLDER --hours H
                    [--report-minutes M]

A change is followed when the indicator's line for it arrives within
LOST_AFTER seconds and the LED's level, as the emulator's trace of the line's
requests and sets tells it, matches the camera's power before the next flip.
Every M minutes, and at the end, one line of figures: changes followed and
missed, the child's resident memory against its size after the warm-up, its
open descriptors, its processor time per change and in percent of one core.
The end stops it with SIGTERM and checks that it leaves the LED off, lets
the line go and ends with status 0. Each goal is marked ok or MISSED.
"""

import argparse
import os
import random
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from indicator import DARK, LIT, ProcessorTime, Regulator, child_environment  # noqa: E402

STOPPED = "LED off: indicator stopped"
# The Zero W's LED: line 40 of the SoC's chip.
LED = ("/dev/gpiochip0", "40")
# Seconds between a seen change and the next flip: anywhere in and across
# the indicator's reads, few enough that the run costs little.
PAUSE = (0.0, 2.0)
# A change whose line has not come within this is missed.
LOST_AFTER = 5.0
# Changes before the memory and descriptors are taken as the baseline: the
# first rounds warm the interpreter's caches.
WARM_UP = 50
GOAL_GROWTH_KIB = 64


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (field, pid))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def verdict(ok):
    return "ok" if ok else "MISSED"


class Child(object):
    """The indicator process, its standard output read line by line and its
    standard error (the emulator's trace and the indicator's own words) read
    for the LED's level."""

    def __init__(self, python, folder, emulator, regulator):
        env = child_environment(emulator, folder, regulator.root)
        env["VCIOEMU_TRACE"] = "1"
        self.cwd = os.path.join(regulator.root, "cwd")
        os.mkdir(self.cwd)
        self.process = subprocess.Popen(
            [python, "-u", "-m", "tallowick", "indicate"],
            env=env, cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.process.pid
        self.buffers = {self.process.stdout.fileno(): b"", self.process.stderr.fileno(): b""}
        self.lines = []
        self.level = None  # the LED's level as last requested or set
        self.released = False
        self.words = []  # what the indicator said on standard error

    def take(self, fd, chunk):
        self.buffers[fd] += chunk
        while b"\n" in self.buffers[fd]:
            line, self.buffers[fd] = self.buffers[fd].split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            if fd == self.process.stdout.fileno():
                self.lines.append(text)
            else:
                self.trace(text)

    def trace(self, text):
        words = text.split()
        if text.startswith("gpio: request ") and words[2:5] == [LED[0], "line", LED[1]]:
            if "output" in words:
                self.level = int(words[words.index("output") + 1])
            self.released = False
        elif text.startswith("gpio: set ") and words[2:5] == [LED[0], "line", LED[1]]:
            if words[-1] in ("0", "1"):
                self.level = int(words[-1])
        elif text.startswith("gpio: release ") and words[2:5] == [LED[0], "line", LED[1]]:
            self.released = True
        elif not text.startswith(("gpio:", "board:", "vcio:")):
            self.words.append(text)

    def pump(self, timeout):
        """Reads what came within timeout; False once both pipes closed."""
        fds = [fd for fd in self.buffers if fd is not None]
        ready, _, _ = select.select(fds, [], [], max(timeout, 0.0))
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                self.take(fd, chunk)
            else:
                del self.buffers[fd]
        return bool(self.buffers)

    def next_line(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.lines:
            left = deadline - time.monotonic()
            if left <= 0 or not self.buffers:
                return None
            self.pump(left)
        # The trace of the switch went out before the line: take it too.
        self.pump(0)
        return self.lines.pop(0)

    def stop(self, timeout=30.0):
        self.process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while self.buffers and time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())
        try:
            return self.process.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


class Figures(object):
    def __init__(self, child):
        self.child = child
        self.clock = ProcessorTime(child.pid)
        self.start = time.monotonic()
        self.followed = 0
        self.missed = 0
        self.base = None  # (rss KiB, fds, cpu s, changes) after the warm-up
        self.peak_growth = 0
        self.fds_seen = set()

    def sample(self):
        rss = status_kib(self.child.pid, "VmRSS")
        fds = descriptors(self.child.pid)
        cpu = self.clock.seconds()
        if self.base is None and self.followed >= WARM_UP:
            self.base = (rss, fds, cpu, self.followed, time.monotonic())
        if self.base is not None:
            self.peak_growth = max(self.peak_growth, rss - self.base[0])
            self.fds_seen.add(fds)
        return rss, fds, cpu

    def line(self, closing=False):
        rss, fds, cpu = self.sample()
        elapsed = time.monotonic() - self.start
        text = "%s%7.1f min: %d changes followed, %d missed; VmRSS %d KiB" % (
            "end " if closing else "", elapsed / 60, self.followed, self.missed, rss)
        if self.base is not None:
            changes = self.followed - self.base[3]
            span = time.monotonic() - self.base[4]
            text += " (%+d KiB since the warm-up, peak %+d), fds %d (%s after the warm-up)" % (
                rss - self.base[0], self.peak_growth, fds, "/".join(str(n) for n in sorted(self.fds_seen)))
            if changes:
                text += ", %.0f us CPU per change" % ((cpu - self.base[2]) / changes * 1e6)
            if span > 0:
                text += ", %.3f %% of one core" % (100.0 * (cpu - self.base[2]) / span)
        else:
            text += ", fds %d (warming up)" % fds
        print(text)
        sys.stdout.flush()


def soak(python, folder, emulator, hours, report_minutes):
    """Runs the soak; the number of goals missed."""
    regulator = Regulator()
    child = Child(python, folder, emulator, regulator)
    figures = Figures(child)
    faults = []
    try:
        first = child.next_line(60.0)  # the first start may compile
        if first != DARK or child.level != 0:
            faults.append("started with %r and the LED at %r, not %r and 0" % (first, child.level, DARK))
            return report(figures, faults, None)
        end = time.monotonic() + hours * 3600
        next_report = time.monotonic() + report_minutes * 60
        while time.monotonic() < end:
            # Nothing may come while nothing changes.
            pause_end = time.monotonic() + random.uniform(*PAUSE)
            while time.monotonic() < pause_end:
                child.pump(pause_end - time.monotonic())
            if child.lines:
                faults.append("%r while nothing changed" % child.lines[0])
                break
            regulator.set(not regulator.enabled)
            due = LIT if regulator.enabled else DARK
            got = child.next_line(LOST_AFTER)
            if got is None:
                figures.missed += 1
                print("missed: no line within %g s of change %d" % (LOST_AFTER, figures.followed + figures.missed))
                got = child.next_line(60.0)
                if got is None:
                    faults.append("no line at all for a change within %g s" % (LOST_AFTER + 60))
                    break
            elif got != due or child.level != int(regulator.enabled):
                figures.missed += 1
                print("missed: %r with the LED at %r after change %d, due %r" % (
                    got, child.level, figures.followed + figures.missed, due))
            else:
                figures.followed += 1
            if figures.base is None and figures.followed >= WARM_UP:
                figures.sample()
            if time.monotonic() >= next_report:
                figures.line()
                next_report += report_minutes * 60
        return report(figures, faults, child)
    finally:
        if child.process.poll() is None:
            child.process.kill()
            child.process.wait()
        regulator.remove()


def report(figures, faults, child):
    figures.line(closing=True)
    missed = 0
    status = None
    if child is not None and not faults:
        lit = child.level == 1
        status = child.stop()
        ends = child.lines
        if status != 0:
            faults.append("ended with status %r after SIGTERM" % status)
        if (lit and ends != [STOPPED]) or (not lit and ends):
            faults.append("said %r on SIGTERM" % (ends,))
        if child.level != 0 or not child.released:
            faults.append("left the LED at %r, %s" % (child.level, "released" if child.released else "held"))
    growth = None if figures.base is None else figures.peak_growth
    goals = [
        ("every change followed", figures.missed == 0 and figures.followed > 0),
        ("VmRSS growth after the warm-up <= %d KiB" % GOAL_GROWTH_KIB,
         growth is not None and growth <= GOAL_GROWTH_KIB),
        ("open descriptors constant", len(figures.fds_seen) == 1),
        ("SIGTERM: status 0, the LED off, the line released", status == 0 and not faults),
    ]
    for name, ok in goals:
        print("  %s: %s" % (name, verdict(ok)))
        missed += not ok
    if child is not None and child.words:
        print("  its standard error: %s" % " | ".join(child.words))
    for fault in faults:
        print("FAULT: %s" % fault)
    print("goals: %s" % ("all met" if not missed else "%d missed" % missed))
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--python", nargs=2, required=True, metavar=("EXE", "FOLDER"))
    parser.add_argument("--hours", type=float, required=True)
    parser.add_argument("--report-minutes", type=float, default=10.0)
    options = parser.parse_args()
    print("soak: %s -u -m tallowick indicate for %g h, flips %g-%g s after each seen change, "
          "figures every %g min" % (options.python[0], options.hours, PAUSE[0], PAUSE[1], options.report_minutes))
    sys.stdout.flush()
    missed = soak(options.python[0], options.python[1], options.emulator, options.hours, options.report_minutes)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
