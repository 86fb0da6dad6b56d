"""Inside the units check's virtual machine, under its systemd as PID 1:
drives camera-led-off.service and camera-led-indicator.service of the
installed package as an administrator would, watches the camera LED's line
as the kernel shows it, and writes what it found to RESULT for the host.
Powers the machine off when done, also when anything on the way fails.

The LED is line 40 of gpio-sim's pinctrl-bcm2835 chip. While a line is
requested gpio-sim shows its holder and direction in debugfs and its level in
sysfs; a released line goes back to its pull there, so what the units left
it at is the last value the kernel's gpio_value trace events show.
"""

import glob
import json
import os
import re
import subprocess
import time
import traceback

RESULT = "/var/lib/units-check/result.json"
OFF = "camera-led-off.service"
INDICATOR = "camera-led-indicator.service"
LINE = 40
LABEL = "pinctrl-bcm2835"
REGULATORS = "/sys/class/regulator"
TRACE = "/sys/kernel/tracing/trace"
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]

# What the units write to the journal, as the README documents it.
WHERE = [
    "board: Raspberry Pi Zero W, revision 0x9000c1 (from /proc/cpuinfo)",
    "camera LED: SoC GPIO 40 (CAM_GPIO1)",
    "road: line 40 of /dev/gpiochip0 (pinctrl-bcm2835)",
    "may switch it: yes",
]
# x86's pinctrl has no persist_gpio_outputs: a released line goes back to
# input, as on Debian's own kernels for the Pi.
NOT_PERSISTENT = (
    "warning: this kernel returns a released SoC GPIO line to input: the camera LED will not stay as set once "
    "tallowick lets the line go; tallowick on --hold, off --hold and tallowick indicate keep it"
)
MISSING = ("warning: no camera power regulator (cam1-reg or cam0-reg) in /sys/class/regulator: the camera LED "
           "stays off until one appears")
FOUND = "camera power regulator found: cam1-reg"
LIT = "LED on: camera powered"
DARK = "LED off: camera not powered"
STOPPED = "LED off: indicator stopped"
ROOT_ALONE = ("error: /dev/gpiochip0 may not be opened by this user (Permission denied): it is root:root, mode 0600: "
              "give the GPIO chips to a group with a udev rule, SUBSYSTEM==\"gpio\", KERNEL==\"gpiochip*\", "
              "GROUP=\"gpio\", MODE=\"0660\", then add the user to that group (see \"Permissions\" in the README)")
GROUP = ("error: /dev/gpiochip0 may not be opened by this user (Permission denied): add the user to the gpio "
         "group (sudo usermod -aG gpio $USER) and log in again")
RULE = 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"\n'

checks = []
# Seconds from a change of the camera's power to the LED's.
latencies = []


def check(name, expected, got):
    checks.append({"name": name, "ok": expected == got, "expected": expected, "got": got})
    print("%s %s" % ("ok" if expected == got else "FAILED", name))


def sh(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def show(unit, *properties):
    out = sh("systemctl", "show", unit, "-p", ",".join(properties)).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def journal(unit):
    """What the unit's processes wrote, in order: their standard output and
    error, without systemd's own lines."""
    out = sh("journalctl", "-b", "-u", unit, "_TRANSPORT=stdout", "-o", "cat", "--no-pager").stdout
    return out.splitlines()


def base():
    for folder in glob.glob("/sys/class/gpio/gpiochip*"):
        with open(os.path.join(folder, "label")) as f:
            if f.read().strip() == LABEL:
                with open(os.path.join(folder, "base")) as f:
                    return int(f.read())
    raise RuntimeError("no %s chip" % LABEL)


def holder_and_direction(listing, offset):
    """(holder, direction) of a line in gpio-sim's debugfs listing: holder
    None when free. The machine has this one chip."""
    holder, direction = None, "unlisted"
    for row in listing.splitlines():
        found = re.match(r"^\s*gpio-%d\s+\((.*)\)\s+(input|output-high|output-low)\b" % offset, row)
        if found:
            holder = found.group(1) if found.group(1) != "<unused>" else None
            direction = "input" if found.group(2) == "input" else "output"
    return holder, direction


def levels_set(trace, number):
    """The levels the kernel's gpio_value events show set on a line, by its
    global number, in order; reads left out."""
    return [int(level) for gpio, level in re.findall(r"gpio_value: (\d+) set (\d+)", trace) if int(gpio) == number]


def line():
    """(holder, direction, level) of the LED line."""
    with open("/sys/kernel/debug/gpio") as f:
        holder, direction = holder_and_direction(f.read(), LINE)
    (value,) = glob.glob("/sys/devices/platform/gpio-sim.*/gpiochip*/sim_gpio%d/value" % LINE)
    with open(value) as f:
        return holder, direction, int(f.read())


def sets():
    """The levels set on the line since the trace was last cleared."""
    with open(TRACE) as f:
        return levels_set(f.read(), base() + LINE)


def clear_trace():
    with open(TRACE, "w") as f:
        f.write("")


def wait_for(predicate, seconds, pause=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(pause)
    return predicate()


def set_regulator(state):
    """The camera's power regulator as the kernel's class shows it: a state
    file replaced whole, so that no read sees it half written."""
    folder = os.path.join(REGULATORS, "regulator.0")
    if not os.path.isdir(folder):
        os.mkdir(folder)
        with open(os.path.join(folder, "name"), "w") as f:
            f.write("cam1-reg\n")
    with open(os.path.join(folder, "state.new"), "w") as f:
        f.write(state + "\n")
    os.rename(os.path.join(folder, "state.new"), os.path.join(folder, "state"))


def sandbox(pid):
    """What the kernel says of the sandbox the running unit's process is in."""
    with open("/proc/%s/status" % pid) as f:
        status = dict(row.split(":", 1) for row in f.read().splitlines() if ":" in row)
    with open("/proc/%s/uid_map" % pid) as f:
        uid_map = f.read().split()
    return {
        "capabilities": status["CapEff"].strip(),
        "no new privileges": status["NoNewPrivs"].strip(),
        "seccomp": status["Seccomp"].strip(),
        "own user namespace": uid_map != ["0", "0", "4294967295"],
    }


def unit_result(unit):
    got = show(unit, "ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
    return {key: got.get(key) for key in ("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")}


DONE = {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1", "ExecMainStatus": "0"}
# A line let go: no holder, the level 0. gpio-sim keeps a released line's
# direction (a Pi's pinctrl takes it back to input: the warning above).
FREE = (None, "output", 0)


def the_off_unit():
    # At boot, enabled: the one switch it makes is off, and it lets go.
    check("camera-led-off.service at boot: ran and ended well", DONE, unit_result(OFF))
    check("camera-led-off.service at boot: the package's unit", "/usr/lib/systemd/system/" + OFF,
          show(OFF, "FragmentPath")["FragmentPath"])
    check("camera-led-off.service at boot: set the LED off, once", [0], sets())
    check("camera-led-off.service at boot: the line let go", FREE, line())
    check("camera-led-off.service at boot: its journal", WHERE + [NOT_PERSISTENT], journal(OFF))
    # Started by hand after the LED was lit.
    clear_trace()
    sh("tallowick", "on")
    result = sh("systemctl", "start", OFF)
    check("systemctl start camera-led-off.service after tallowick on: exit status", 0, result.returncode)
    check("... the LED lit, then set off", [1, 0], sets())
    check("... ran and ended well", DONE, unit_result(OFF))
    check("... its journal", (WHERE + [NOT_PERSISTENT]) * 2, journal(OFF))


def the_indicator():
    clear_trace()
    result = sh("systemctl", "start", INDICATOR)
    check("systemctl start camera-led-indicator.service: exit status", 0, result.returncode)
    held = wait_for(lambda: line()[0] == "tallowick-indicator", 60)
    check("camera-led-indicator.service: holds the line, off, without a regulator",
          ("tallowick-indicator", "output", 0), line())
    if not held:
        return
    pid = show(INDICATOR, "MainPID")["MainPID"]
    check("camera-led-indicator.service: runs in its sandbox",
          {"capabilities": "0000000000000000", "no new privileges": "1", "seccomp": "2",
           "own user namespace": True}, sandbox(pid))
    check("camera-led-indicator.service: without a regulator it says so", WHERE + [MISSING, DARK],
          journal(INDICATOR))
    set_regulator("disabled")
    wait_for(lambda: FOUND in journal(INDICATOR), 10, 0.5)
    check("a disabled cam1-reg appears: found, the LED stays off", (WHERE + [MISSING, DARK, FOUND], 0),
          (journal(INDICATOR), line()[2]))
    for state, level, said in (("enabled", 1, LIT), ("disabled", 0, DARK), ("enabled", 1, LIT)):
        set_regulator(state)
        changed = time.monotonic()
        followed = wait_for(lambda: line()[2] == level, 5)
        took = time.monotonic() - changed
        latencies.append(round(took, 2))
        check("camera power %s: the LED follows within 5 s" % state, ("tallowick-indicator", "output", level, True),
              line() + (followed,))
        wait_for(lambda: journal(INDICATOR)[-1:] == [said], 5, 0.5)
        check("camera power %s: one journal line" % state, [said], journal(INDICATOR)[-1:])
    clear_trace()
    result = sh("systemctl", "stop", INDICATOR)
    check("systemctl stop camera-led-indicator.service: exit status", 0, result.returncode)
    check("... the LED set off and the line let go", ([0], FREE), (sets(), line()))
    check("... ended well (SIGTERM: exit status 0)", DONE, unit_result(INDICATOR))
    check("camera-led-indicator.service: its whole journal",
          WHERE + [MISSING, DARK, FOUND, LIT, DARK, LIT, STOPPED], journal(INDICATOR))


def permissions():
    """The permission advice as an ordinary user meets it: on Debian's own
    root:root 0600 chip, then after the README's rule."""
    result = sh(*(NOBODY + ["tallowick", "off"]))
    check("an ordinary user on a root:root 0600 chip: told the rule", (1, "", ROOT_ALONE + "\n"),
          (result.returncode, result.stdout, result.stderr))
    sh("groupadd", "--system", "gpio")
    with open("/etc/udev/rules.d/60-gpiochip.rules", "w") as f:
        f.write(RULE)
    sh("udevadm", "control", "--reload")
    sh("udevadm", "trigger", "--subsystem-match=gpio", "--settle")
    status = os.stat("/dev/gpiochip0")
    check("the README's udev rule gives the chip to the gpio group", "gpio 0660",
          "%s %04o" % (sh("stat", "-c", "%G", "/dev/gpiochip0").stdout.strip(), status.st_mode & 0o7777))
    result = sh(*(NOBODY + ["tallowick", "off"]))
    check("an ordinary user outside the gpio group: told to join it", (1, "", GROUP + "\n"),
          (result.returncode, result.stdout, result.stderr))


def main():
    with open("/proc/uptime") as f:
        result = {"boot": "the check began %s s after the kernel" % f.read().split()[0]}
    try:
        the_off_unit()
        the_indicator()
        permissions()
        kernel = sh("journalctl", "-b", "-k", "-o", "cat", "--no-pager").stdout
        check("no denial in the kernel's log", [], [row for row in kernel.splitlines()
                                                    if re.search(r"DENIED|denied|seccomp", row)])
    except Exception:
        result["error"] = traceback.format_exc()
        print(result["error"])
    result["checks"] = checks
    result["latencies"] = latencies
    # Where the boot's time went, for whoever makes it faster.
    result["systemd"] = sh("journalctl", "-b", "_PID=1", "-o", "short-monotonic", "--no-pager").stdout.splitlines()
    result["journals"] = {unit: journal(unit) for unit in (OFF, INDICATOR)}
    os.makedirs(os.path.dirname(RESULT), exist_ok=True)
    with open(RESULT + ".new", "w") as f:
        json.dump(result, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.rename(RESULT + ".new", RESULT)
    os.sync()
    subprocess.run(["systemctl", "poweroff", "--force", "--force"])


if __name__ == "__main__":
    main()
