"""The runner inside a Raspberry Pi machine (see pimachines.py): Debian's
own kernel and device tree, the real pinctrl-bcm2835 and
gpio-raspberrypi-exp, and the product built for the machine's processor.

    python3 pi_guest.py CONFIG.json MACHINE

CONFIG holds, for each machine, the product's folder, the rows to run, the
checks of its own, the board's revision and its LED's SoC line.

Runs the shared rows of kernel_scenarios.py with the kernel side's own
code (kernel_check.py), looking at the lines as this kernel shows them, and
then the checks only a Pi's drivers can answer. The answers go to the
console as base64 between two marker lines: the machine has no other way
out. Python 3 only (the guest's Debian python3).
"""

import argparse
import base64
import compileall
import fcntl
import glob
import importlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_check  # noqa: E402
import kernel_scenarios as table  # noqa: E402

BEGIN = "=====PI-CHECK-ANSWERS-BEGIN====="
END = "=====PI-CHECK-ANSWERS-END====="
# A level this machine cannot read: the expander's lines, whose values
# QEMU's firmware model does not give. Never compared.
UNREADABLE = "unreadable here"

GPIO_GET_CHIPINFO_IOCTL = 0x8044B401
GPIO_V2_GET_LINE_IOCTL = 0xC250B407
LINE_REQUEST_SIZE = 592
FLAG_INPUT = 1 << 2
FLAG_OUTPUT = 1 << 3
LINE_FLAG_OFFSET = 72
# "pin 32 (gpio32) 0:? function gpio_in in lo; irq 0 (none)"
PINS = re.compile(r"^pin (\d+) \(gpio\d+\)(?: \S+)? function (\S+) in (hi|lo)\b", re.M)
REGULATOR_CLASS = "/sys/class/regulator"
CPUINFO = "/proc/cpuinfo"
DT_REVISION = "/proc/device-tree/system/linux,revision"
PERSIST = "/sys/module/pinctrl_bcm2835/parameters/persist_gpio_outputs"
NOBODY = 65534


def chips_by_label():
    """{label: (path, number of lines)} of /dev/gpiochip*."""
    found = {}
    for path in sorted(glob.glob("/dev/gpiochip*")):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            info = bytearray(68)
            fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info, True)
        finally:
            os.close(fd)
        label = bytes(info[32:64]).split(b"\0", 1)[0].decode("ascii", "replace")
        found[label] = (path, struct.unpack_from("=I", info, 64)[0])
    return found


def pin_functions():
    """{offset: (function, level)} of the SoC's pins, as pinctrl-bcm2835
    shows them: the function is what the pin does now, unlike the line
    info's direction, which the kernel keeps from the last request."""
    paths = [p for p in glob.glob("/sys/kernel/debug/pinctrl/*/pins") if "gpio" in p or "pinctrl" in p]
    for path in paths:
        with open(path) as f:
            text = f.read()
        pins = {int(m.group(1)): (m.group(2), 1 if m.group(3) == "hi" else 0) for m in PINS.finditer(text)}
        if pins:
            return pins
    raise RuntimeError("no pinctrl-bcm2835 pins in /sys/kernel/debug/pinctrl")


def line_info(fd, offset):
    info = bytearray(kernel_check.LINE_INFO_SIZE)
    struct.pack_into("=I", info, 64, offset)
    fcntl.ioctl(fd, kernel_check.GPIO_V2_GET_LINEINFO_IOCTL, info, True)
    return info


def direction_of(function):
    return {"gpio_out": "output", "gpio_in": "input"}.get(function, function)


class PiObserver(object):
    """The watched lines on the real drivers: the holder from the line info,
    a SoC line's direction and level from its pin's function and level
    register, an expander line's direction from the line info (its level
    only the firmware knows)."""

    def __init__(self, board, watch, holds, chips):
        self.watch = watch
        self.holds = holds
        self.fds = []
        for label, _ in board.chips():
            if label not in chips:
                raise RuntimeError("no chip labelled %s here (chips: %s)" % (label, ", ".join(sorted(chips))))
            self.fds.append(os.open(chips[label][0], os.O_RDONLY | os.O_CLOEXEC))

    def close(self):
        for fd in self.fds:
            os.close(fd)

    def look(self):
        pins = pin_functions()
        lines = {}
        for chip, offset in self.watch:
            info = line_info(self.fds[chip], offset)
            consumer = bytes(info[32:64]).split(b"\0", 1)[0].decode("ascii", "replace")
            used = struct.unpack_from("=Q", info, LINE_FLAG_OFFSET)[0] & kernel_check.FLAG_USED
            if chip == table.SOC:
                function, level = pins[offset]
                direction = direction_of(function)
            else:
                flags = struct.unpack_from("=Q", info, LINE_FLAG_OFFSET)[0]
                direction = "output" if flags & FLAG_OUTPUT else "input"
                level = UNREADABLE
            lines[kernel_check.line_key((chip, offset))] = {
                "level": level, "direction": direction, "holder": (consumer or "?") if used else None}
        return lines

    def requested(self, line):
        holder = self.look()[kernel_check.line_key(line)]["holder"]
        hog = self.holds.get(line)
        return holder is not None and (hog is None or holder != hog[1])


def hold_line(chip_path, offset, consumer, flags=FLAG_INPUT):
    """Requests one line as an input (or with flags) under consumer's name,
    as another program (or a hog) holds it; the request's descriptor holds
    it. An output starts low."""
    request = bytearray(LINE_REQUEST_SIZE)
    struct.pack_into("=I", request, 0, offset)
    request[256:256 + len(consumer)] = consumer.encode("ascii")
    struct.pack_into("=Q", request, 288, flags)
    struct.pack_into("=I", request, 288 + 272, 1)
    fd = os.open(chip_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, GPIO_V2_GET_LINE_IOCTL, request, True)
    finally:
        os.close(fd)
    return struct.unpack_from("=i", request, LINE_REQUEST_SIZE - 4)[0]


def set_regulators(regulators):
    if not os.path.isdir(REGULATOR_CLASS):
        if regulators:
            raise RuntimeError("this kernel has no regulators to set: %s" % ", ".join(sorted(regulators)))
        return
    for entry in os.listdir(REGULATOR_CLASS):
        path = os.path.join(REGULATOR_CLASS, entry)
        for name in os.listdir(path):
            os.remove(os.path.join(path, name))
        os.rmdir(path)
    kernel_check.write_regulators(REGULATOR_CLASS, regulators)


def reset_line(chip_path, offset):
    """The line as the kernel left it at boot: an input, its level register
    low. Each row starts so, as each gpio-sim device and emulated board
    does; the level is set low first since QEMU keeps an input's last
    level, and the input request comes last since with
    persist_gpio_outputs a released output stays one."""
    for flags in (FLAG_OUTPUT, FLAG_INPUT):
        os.close(hold_line(chip_path, offset, "pi-check-reset", flags))


class PiSide(object):
    """The product's processes on this machine, for the rows that run
    several: a holder and a burst, of PI_BURST runs at most."""

    @property
    def burst_limit(self):
        return table.PI_BURST

    def __init__(self, observer, product):
        self.env = kernel_check.product_environment(product)
        self.observer = observer

    def remove_chips(self):
        raise RuntimeError("pinctrl-bcm2835's chip cannot be removed here")


def run_row(scenario, chips, product, stand_ins=()):
    for chip, offset in scenario.watch:
        if chip == table.SOC and (chip, offset) not in scenario.board.holds:
            reset_line(chips[scenario.board.chips()[chip][0]][0], offset)
    holds = []
    # A kernel consumer this kernel lacks, held in its name as it would.
    for chip, offset, direction, consumer in stand_ins:
        flags = {"input": FLAG_INPUT, "output-low": FLAG_OUTPUT}[direction]
        holds.append(hold_line(chips[scenario.board.chips()[chip][0]][0], offset, consumer, flags))
    for (chip, offset), consumer in sorted(scenario.holds.items()):
        holds.append(hold_line(chips[scenario.board.chips()[chip][0]][0], offset, consumer))
    observer = PiObserver(scenario.board, scenario.watch, scenario.all_holds(), chips)
    try:
        set_regulators(scenario.regulators)
        if scenario.in_processes:
            return kernel_check.perform_in_processes(scenario, PiSide(observer, product))
        if scenario.command is not None:
            return kernel_check.kernel_command(scenario, observer, product)
        return kernel_check.perform_in_process(scenario, observer)
    finally:
        observer.close()
        for fd in holds:
            os.close(fd)


# ---------------------------------------------------------------------------
# What only these machines show: each returns (passed, what was seen)


def run_product(product, args, user=None):
    env = kernel_check.product_environment(product)
    argv = [sys.executable, "-m", "tallowick"] + args
    if user is not None:
        argv = ["/usr/local/bin/setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + argv
    child = subprocess.run(argv, env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return child.returncode, child.stdout.decode("utf-8", "replace"), child.stderr.decode("utf-8", "replace")


def check_revision(args, product, chips):
    with open(DT_REVISION, "rb") as f:
        cell = f.read()
    with open(CPUINFO) as f:
        cpuinfo = re.findall(r"^Revision\s*:\s*(\S+)", f.read(), re.M)
    status, out, err = run_product(product, ["where"])
    seen = "device tree %s, /proc/cpuinfo Revision %s, where: exit %d, %r %r" % (
        cell.hex(), cpuinfo or "(none)", status, out.strip(), err.strip())
    # Debian's kernels never tell the revision in /proc/cpuinfo: the board
    # can only have come from the device tree.
    ok = (len(cell) == 4 and struct.unpack(">I", cell)[0] == int(args.revision, 16)
          and all(int(code, 16) == 0 for code in cpuinfo) and status == 0
          and "revision 0x%s (from %s)" % (args.revision, DT_REVISION) in out)
    return ok, seen


def check_release(args, product, chips, hold):
    """The product's word on what a released SoC line does, held against
    what pinctrl-bcm2835 does to it: with persist_gpio_outputs the pin
    stays an output at its level, without it goes back to input."""
    line = args.led_line
    persist = read_or_none(PERSIST)
    # From a line left low, so that a pin found high afterwards was set so.
    run_product(product, ["off"])
    if hold:
        child = subprocess.Popen([sys.executable, "-m", "tallowick", "on", "--hold"],
                                 env=kernel_check.product_environment(product), cwd="/",
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        held = None
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            function, level = pin_functions()[line]
            if function == "gpio_out" and level == 1:
                held = (function, level)
                break
            time.sleep(0.05)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
        status, out, err = child.returncode, out.decode(), err.decode()
    else:
        held = None
        status, out, err = run_product(product, ["on"])
    after = pin_functions()[line]
    warned = "warning:" in err
    keeps = persist == "Y"
    seen = "persist_gpio_outputs %s; exit %s; %s; pin %d %s after release%s" % (
        persist, status, "warned" if warned else "no warning", line, "%s %s" % after,
        "; %s %s while held" % held if held else "")
    if hold:
        # Held, the line is lit whatever the kernel does after; released by
        # SIGTERM it is then what the driver makes of it, and no warning.
        ok = held == ("gpio_out", 1) and not warned and (after[0] == "gpio_out") == keeps
    else:
        ok = status == 0 and warned == (not keeps) and (after == ("gpio_out", 1) if keeps else after[0] == "gpio_in")
    return ok, seen


def check_permission(args, product, chips):
    """The chips are root's alone on Debian's images, with no gpio group."""
    modes = []
    for label, (path, _) in sorted(chips.items()):
        st = os.stat(path)
        modes.append("%s %d:%d %o" % (path, st.st_uid, st.st_gid, st.st_mode & 0o7777))
    status, out, err = run_product(product, ["on"], user=NOBODY)
    errors = [line for line in err.splitlines() if line.startswith("error:")]
    seen = "%s; as nobody: exit %d, %r" % ("; ".join(modes), status, err.strip())
    ok = all(m.endswith(" 0:0 600") for m in modes) and status == 1 and len(errors) == 1
    return ok, seen


def check_expander(args, product, chips):
    """The Pi 3's expander found with the device tree's names."""
    from_dt = chips.get(table.EXPANDER_CHIP)
    if from_dt is None:
        return False, "no %s chip (chips: %s)" % (table.EXPANDER_CHIP, ", ".join(sorted(chips)))
    fd = os.open(from_dt[0], os.O_RDONLY | os.O_CLOEXEC)
    names = []
    try:
        for offset in range(from_dt[1]):
            info = line_info(fd, offset)
            names.append(bytes(info[0:32]).split(b"\0", 1)[0].decode())
    finally:
        os.close(fd)
    return tuple(names) == table.NAMES_3B, "%s: %d lines, names %s" % (from_dt[0], from_dt[1], names)


def check_refusal(args, product, chips):
    """With QEMU's firmware model no expander line can be set: the product
    says so in one error line, exits 1 and drives nothing else."""
    before = pin_functions()
    status, out, err = run_product(product, ["on"])
    after = pin_functions()
    changed = sorted(p for p in before if before[p][0] != after.get(p, (None,))[0])
    lines = err.splitlines()
    seen = "exit %d, stdout %r, stderr %r, SoC pins whose function changed: %s" % (status, out, err, changed or "none")
    ok = status == 1 and out == "" and len(lines) == 1 and lines[0].startswith("error:") and not changed
    return ok, seen


# ---------------------------------------------------------------------------
# tools/bench's figures in a Pi 2 B: what a switch costs here, and a whole
# command as a user times it
#
# The guest is QEMU's TCG on a shared host, whose slow spells last seconds
# and fall on whichever contender runs then. Every round runs each contender
# once, in an order that turns from round to round; a ratio is taken within
# each round (the same spell on both sides) and its median over the rounds
# reported with its quartiles, so that the spread shows. A spell only ever
# adds time, so the ratio of the fastest runs (the least disturbed) is given
# beside it. Rounds go on until their span is spent: about a minute of guest
# time in all. Every sample goes to the console too.

SWITCHES = 100
SWITCH_SECONDS = 15.0
START_SECONDS = 45.0
MIN_ROUNDS = 11
MAX_ROUNDS = 201


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def quartiles(values):
    """[lower quartile, median, upper quartile]."""
    values = sorted(values)
    return [values[len(values) // 4], values[len(values) // 2], values[(3 * len(values)) // 4]]


def rounds(contenders, measure, seconds):
    """{name: [sample per round]}: a warm-up round, not kept, then rounds of
    every contender in a turning order until seconds have passed (MIN_ROUNDS
    at least, MAX_ROUNDS at most)."""
    for _, subject in contenders:
        measure(subject)
    samples = {name: [] for name, _ in contenders}
    started = time.monotonic()
    done = 0
    while done < MIN_ROUNDS or (done < MAX_ROUNDS and time.monotonic() - started < seconds):
        shift = done % len(contenders)
        for name, subject in contenders[shift:] + contenders[:shift]:
            samples[name].append(measure(subject))
        done += 1
    return samples


def switch_costs(line, chip_path):
    """Processor ns per switch of CameraLED, of the bare line request its
    road comes down to (tallowick._kernel's Line.set), and of libgpiod's
    own Python binding, on the same line, and of the empty loop around
    them: {name: [ns per round]}."""
    import gpiod
    from gpiod.line import Direction, Value
    from tallowick import CameraLED, _kernel

    def led():
        subject = CameraLED()
        subject.off()
        return (lambda: (subject.on(), subject.off())), subject.close

    def bare():
        chip = _kernel.find_chip(_kernel.SOC_CHIP)
        request = chip.request(line, "bench", False)
        return (lambda: (request.set(True), request.set(False))), lambda: (request.release(), chip.close())

    def libgpiod():
        request = gpiod.request_lines(chip_path, consumer="bench", config={
            line: gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.INACTIVE)})
        return (lambda: (request.set_value(line, Value.ACTIVE), request.set_value(line, Value.INACTIVE))), \
            request.release

    def empty():
        return (lambda: (None, None)), (lambda: None)

    def one_round(make):
        switch, close = make()
        try:
            started = time.process_time()
            for _ in range(SWITCHES):
                switch()
            return (time.process_time() - started) * 1e9 / (2 * SWITCHES)
        finally:
            close()

    contenders = [("empty", empty), ("CameraLED", led), ("bare line", bare), ("libgpiod", libgpiod)]
    return rounds(contenders, one_round, SWITCH_SECONDS)


def run_time(argv_env):
    """(wall ms, processor ms) of one process from start to exit."""
    argv, env = argv_env
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        child = subprocess.Popen(argv, env=env, cwd="/", stdout=null, stderr=errors)
        _, status, usage = os.wait4(child.pid, 0)
        wall = (time.monotonic() - started) * 1e3
        child.returncode = 0
        if status != 0:
            errors.seek(0)
            raise RuntimeError("%s: wait status %d: %s" % (" ".join(argv), status, errors.read().decode()))
    return wall, (usage.ru_utime + usage.ru_stime) * 1e3


def installed_copy(product):
    """The product as an install leaves it: with its bytecode (dpkg's
    py3compile and pip both compile it), in a copy, the product's own
    folder left without."""
    copy = os.path.join(kernel_check.WORK, "bench-product")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(product, copy)
    if not compileall.compile_dir(copy, quiet=1):
        raise RuntimeError("%s does not compile" % copy)
    return copy


def ratios(samples, over, under, floor=None):
    """The quartiles of the ratio within each round, and the ratio of the
    fastest of each; floor's sample of the same round is taken off both."""
    base = samples[floor] if floor else [0.0] * len(samples[over])
    within = [(a - f) / (b - f) for a, b, f in zip(samples[over], samples[under], base)]
    return quartiles(within) + [(min(samples[over]) - min(base)) / (min(samples[under]) - min(base))]


def check_bench(args, product, chips):
    chip_path = chips[table.SOC_2835[0]][0]
    switches = switch_costs(args.led_line, chip_path)
    env = kernel_check.product_environment(product)
    installed = dict(env, PYTHONPATH=installed_copy(product))
    starts = rounds([
        ("tallowick off", ([sys.executable, "/pi/bin/tallowick", "off"], installed)),
        ("python3 -c pass", ([sys.executable, "-c", "pass"], env)),
        ("gpioset", (["gpioset", "-c", os.path.basename(chip_path), "-t", "0", "%d=0" % args.led_line], env)),
    ], run_time, START_SECONDS)
    wall = {name: [w for w, _ in values] for name, values in starts.items()}
    cpu = {name: [c for _, c in values] for name, values in starts.items()}
    figures = [
        ("rounds", {"switch": len(switches["CameraLED"]), "start": len(wall["gpioset"])}),
        ("switch ns, the empty loop's taken off", {name: round(median(values) - median(switches["empty"]))
                                                   for name, values in switches.items() if name != "empty"}),
        ("CameraLED / bare line (goal <= 1.5)", ratios(switches, "CameraLED", "bare line", "empty")),
        ("libgpiod / CameraLED (goal >= 3)", ratios(switches, "libgpiod", "CameraLED", "empty")),
        ("start to exit, wall ms", {name: round(median(values), 1) for name, values in wall.items()}),
        ("start to exit, cpu ms", {name: round(median(values), 1) for name, values in cpu.items()}),
        ("tallowick off / python3 -c pass, wall (goal <= 1.3)", ratios(wall, "tallowick off", "python3 -c pass")),
        ("tallowick off / python3 -c pass, cpu", ratios(cpu, "tallowick off", "python3 -c pass")),
    ]
    seen = "; ".join("%s %s" % (name, json.dumps(value, sort_keys=True) if isinstance(value, dict)
                                else "%.2f (quartiles %.2f-%.2f, fastest runs %.2f)" % (value[1], value[0], value[2],
                                                                                        value[3]))
                     for name, value in figures)
    raw = {"switch ns": switches, "start wall ms": wall, "start cpu ms": cpu}
    sys.stderr.write("[pi-guest] bench samples %s\n" % json.dumps(
        {kind: {name: [round(v, 1) for v in values] for name, values in found.items()} for kind, found in raw.items()},
        sort_keys=True))
    # Figures, not a verdict: the goals are reported beside them.
    return True, seen


def read_or_none(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


PI_CHECKS = {
    "revision from the device tree": check_revision,
    "released line, one-shot on": lambda a, p, c: check_release(a, p, c, hold=False),
    "released line, on --hold stopped": lambda a, p, c: check_release(a, p, c, hold=True),
    "permission message, chip root:root 0600": check_permission,
    "expander found": check_expander,
    "refusal on the expander QEMU cannot drive": check_refusal,
    "bench": check_bench,
}


# Longer than any row's own timeouts (kernel_check's hold and command
# limits): a row still running then is stuck where no timeout reaches, and
# the console is all that can tell where.
ROW_LIMIT = 240


def show_stuck(name):
    """Where each process of the guest waits, and the kernel's blocked
    tasks, on the console."""
    sys.stderr.write("[pi-guest] %s still running after %ds; its processes:\n" % (name, ROW_LIMIT))
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/wchan" % pid) as f:
                wchan = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        sys.stderr.write("[pi-guest]   %s %s %s %s\n" % (pid, fields[0], wchan or "-", argv[:120]))
    sys.stderr.flush()
    try:
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("w")
    except OSError:
        pass


def emit(answers):
    text = base64.b64encode(json.dumps(answers, sort_keys=True).encode()).decode()
    sys.stdout.write(BEGIN + "\n")
    for start in range(0, len(text), 76):
        sys.stdout.write(text[start:start + 76] + "\n")
    sys.stdout.write(END + "\n")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("config")
    parser.add_argument("machine")
    options = parser.parse_args(argv)
    with open(options.config) as f:
        args = argparse.Namespace(**json.load(f)[options.machine])
    # The table as the other sides read it (the size of the bursts).
    os.environ.update(args.settings)
    importlib.reload(table)
    sys.path.insert(0, args.product)
    os.makedirs(kernel_check.WORK, exist_ok=True)
    chips = chips_by_label()
    answers = {"rows": {}, "checks": {}, "chips": {k: list(v) for k, v in chips.items()}}
    wanted = args.rows
    for scenario in table.SCENARIOS:
        if scenario.name not in wanted:
            continue
        started = time.monotonic()
        watchdog = threading.Timer(ROW_LIMIT, show_stuck, [scenario.name])
        watchdog.daemon = True
        watchdog.start()
        try:
            answers["rows"][scenario.name] = run_row(scenario, chips, args.product,
                                                     getattr(args, "stand_ins", ()))
        except Exception:
            answers["rows"][scenario.name] = {"failure": traceback.format_exc()}
        finally:
            watchdog.cancel()
        sys.stderr.write("[pi-guest] %-52s %.1fs\n" % (scenario.name, time.monotonic() - started))
        sys.stderr.flush()
    for name in args.checks:
        started = time.monotonic()
        try:
            answers["checks"][name] = list(PI_CHECKS[name](args, args.product, chips))
        except Exception:
            answers["checks"][name] = [False, traceback.format_exc()]
        sys.stderr.write("[pi-guest] %-52s %.1fs\n" % (name, time.monotonic() - started))
        sys.stderr.flush()
    emit(answers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
