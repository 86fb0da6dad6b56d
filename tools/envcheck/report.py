"""What each environment's run leaves in its folder (key=value facts, a
status line), and the summary: one line per environment, then the totals."""

import os


def span(seconds):
    """Seconds as "2m05s"; "-" for none."""
    if seconds in (None, ""):
        return "-"
    seconds = int(seconds)
    return "%dm%02ds" % (seconds // 60, seconds % 60)


def read_facts(path):
    """The facts as a list of (key, value), in order; a key may repeat."""
    facts = []
    try:
        with open(path) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    facts.append((key, value))
    except OSError:
        pass
    return facts


def last(facts, key, default=""):
    for k, v in reversed(facts):
        if k == key:
            return v
    return default


def every(facts, key):
    return [v for k, v in facts if k == key]


def number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return 0


class Result(object):
    """One environment's outcome: PASSED, FAILED (why), SKIPPED (why) or
    a preparation's word, with its counts of checks."""

    def __init__(self, name, status, passed=0, failed=0, notrun=0, notes=(), seconds=None):
        self.name = name
        self.status = status
        self.passed = passed
        self.failed = failed
        self.notrun = notrun
        self.notes = list(notes)
        self.seconds = seconds

    @property
    def ok(self):
        return not self.status.startswith("FAILED")

    def line(self):
        counts = "%d passed, %d failed" % (self.passed, self.failed)
        if self.notrun:
            counts += ", %d not run" % self.notrun
        words = [self.status, counts] + self.notes
        if self.seconds is not None:
            words.append(span(self.seconds))
        return "%-16s %s" % (self.name, "; ".join(words))


def root_result(name, folder, seconds=None):
    """A root's result from the facts and status its run left in folder."""
    facts = read_facts(os.path.join(folder, "facts"))
    try:
        with open(os.path.join(folder, "status")) as f:
            status = f.read().strip() or "FAILED (no status)"
    except OSError:
        status = "FAILED (no status)"
    notes = []
    if last(facts, "wheel"):
        notes.append("wheel")
    debs = last(facts, "debs").split()
    if debs:
        notes.append("%d .deb" % len(debs))
    if last(facts, "lintian"):
        notes.append(last(facts, "lintian"))
    if last(facts, "deb_install"):
        notes.append("package installed and purged")
    if last(facts, "bare_pi"):
        notes.append("bare Pi ok")
    if last(facts, "ccache"):
        notes.append(last(facts, "ccache"))
    not_checked = every(facts, "not_checked")
    if not_checked:
        notes.append("%d NOT CHECKED" % len(not_checked))
    return Result(name, status, number(last(facts, "passed")), number(last(facts, "failed_tests")),
                  number(last(facts, "notrun")), notes, seconds)


def details(name, folder, made=""):
    """The long form of a root's run, as the summary file in its folder."""
    facts = read_facts(os.path.join(folder, "facts"))
    out = ["arch          %s" % last(facts, "arch")]
    for flavour in ("Python2", "Python3"):
        if last(facts, flavour):
            out.append("%-13s %s" % (flavour, last(facts, flavour)))
    out += ["suite under   %s" % v for v in every(facts, "python")]
    out += ["sizeof(long)  %s" % last(facts, "long"), "request code  %s" % last(facts, "request")]
    if last(facts, "total"):
        out.append("tests         %s passed, %s failed, %s not run (of %s)" % (
            last(facts, "passed"), last(facts, "failed_tests"), last(facts, "notrun"),
            last(facts, "total")))
    if last(facts, "wheel"):
        out.append("wheel         %s" % os.path.join(folder, last(facts, "wheel")))
    out += ["deb           %s" % os.path.join(folder, d) for d in last(facts, "debs").split()]
    for key, label in (("ccache", "ccache"), ("lintian", "lintian"), ("bare_pi", "bare Pi"),
                       ("deb_install", "deb install"), ("failed", "failed at")):
        if last(facts, key):
            out.append("%-13s %s" % (label, last(facts, key)))
    out += every(facts, "not_checked")
    if made:
        out.append("root          %s" % made)
    out.append("time          " + ", ".join("%s %s" % (step, span(last(facts, "t_" + key, None)))
                                            for step, key in (
                                                ("copy", "copy"), ("configure", "configure"),
                                                ("build", "build"), ("test", "test"),
                                                ("deb build", "deb_build"),
                                                ("deb install", "deb_install"),
                                                ("bare Pi", "bare_pi"))))
    out.append("logs          %s" % folder)
    return "".join("  %s\n" % line for line in out)


def totals(results):
    """The last line. An environment that failed before counting any check
    (no root, no build) counts as one failed check, so that the line never
    says 0 failed for a failed run."""
    passed = sum(r.passed for r in results)
    failed = sum(r.failed if r.failed or r.ok else 1 for r in results)
    return "%d passed, %d failed" % (passed, failed)


FAILURE_HEAD = ("FAIL: ", "ERROR: ", "[  FAILED  ]")


def failures(text, limit=200):
    """What a failed ctest run's log says of its failures, which its last
    lines (the counts) do not: each unittest FAIL or ERROR block with its
    traceback, each failed GoogleTest line, and the last lines a test wrote
    before ctest stopped it for its time."""
    lines = text.splitlines()
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(FAILURE_HEAD):
            out.append(line)
            i += 1
            while i < len(lines) and not lines[i].startswith(("=====", "Ran ", "[  FAILED  ]")):
                out.append(lines[i])
                i += 1
            continue
        if "***Timeout" in line:
            # --output-on-failure: the test's own output follows, up to the
            # next test's line.
            end = i + 1
            while end < len(lines) and " Test #" not in lines[end]:
                end += 1
            out.append(line)
            out += lines[max(i + 1, end - 30):end]
            i = end
            continue
        i += 1
    return out[:limit]


def summary(results, seconds=None):
    lines = ["", "==================== environments ===================="]
    lines += [r.line() for r in results]
    if seconds is not None:
        lines.append("total time: %s" % span(seconds))
    lines.append(totals(results))
    return "\n".join(lines) + "\n"
