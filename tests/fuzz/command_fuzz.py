"""A fuzzer of the tallowick command's argument parsing, tallowick.command.parse,
with the standard library only, under Python 2.7 and Python 3.

Argument lists are drawn from the seed corpus (corpus/command/*.json, one JSON
list of arguments each) and mutated: arguments inserted, dropped, repeated and
spliced, characters replaced by non-ASCII digits, surrogate-escaped bytes
(what Python 3 makes of an argument that is not UTF-8), blanks and signs, and
line numbers of every size. An input that reaches new lines of command.py is
kept for more mutation. Every input must keep the promise of parse():

    it returns Options whose action is known and whose line is None or the
    int, 0 to LARGEST_LINE, written in ASCII digits in the arguments; or it
    raises UsageError. Never anything else, and never slowly.

    python3 tests/fuzz/command_fuzz.py [--seconds N | --runs N] [--seed N]
                                       [--crashes DIR]

Under Python 2.7 the arguments are byte strings, as sys.argv gives them there.
Each broken promise is printed once, with the shortest input found that
breaks it the same way; exit status 1 when there is one, else 0.
"""

import json
import os
import random
import re
import sys
import time
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PY2 = sys.version_info[0] == 2
TEXT = unicode if PY2 else str  # noqa: F821 (Python 2 only)
# One parse slower than this is a failure, as libFuzzer's -timeout makes it.
# Processor time, not the wall clock's: on a machine shared with other jobs a
# parse of two words was seen to take 1.4 s of waiting.
SLOW_SECONDS = 1.0
cpu_time = getattr(time, "process_time", None) or time.clock


def load_command():
    # parse() needs nothing of the extension module, which the package's
    # __init__ imports: the package is stood in for by an empty one with the
    # source folder's path, so that the real command.py is the one loaded.
    package = types.ModuleType("tallowick")
    package.__path__ = [os.path.join(SOURCE, "tallowick")]
    package.__version__ = "fuzz"
    sys.modules["tallowick"] = package
    from tallowick import command

    return command


def native(text):
    """An argument as this interpreter's sys.argv holds it: Python 2's bytes
    are the UTF-8 of the text, a surrogate escape standing for its byte."""
    if not PY2:
        return text
    out = bytearray()
    for char in text:
        if u"\udc80" <= char <= u"\udcff":
            out.append(ord(char) - 0xDC00)
        else:
            out.extend(char.encode("utf-8"))
    return bytes(out)


def chars(first, last):
    return [TEXT(unichr(c) if PY2 else chr(c)) for c in range(first, last + 1)]  # noqa: F821


ASCII_DIGITS = list(u"0123456789")
OTHER_DIGITS = (
    chars(0x0660, 0x0669)  # Arabic-Indic
    + chars(0x06F0, 0x06F9)  # Extended Arabic-Indic
    + chars(0x0966, 0x096F)  # Devanagari
    + chars(0xFF10, 0xFF19)  # fullwidth
    + [u"\u00b2", u"\u00b3", u"\u00b9", u"\u2070", u"\u2074", u"\u2460", u"\u2468", u"\u2780"]
    + [u"\u0f20", u"\u1040", u"\u07c3", u"\u216b"]
)
SURROGATE_ESCAPES = chars(0xDC80, 0xDCFF)
ODD = list(u" \t\n+-_.,=x\x00") + [u"\u00a0", u"\u3000", u"\ufeff", u"\u200b", u"0x", u"\u00e9"]
WORDS = [
    u"off", u"on", u"toggle", u"state", u"indicate", u"where", u"--hold", u"--line", u"--line=",
    u"--version", u"-h", u"--help", u"--", u"-", u"", u"--LINE", u"--line ", u"--hold=1", u"-l",
]
BOUNDS = [0, 1, 127, 128, 134, 2 ** 31 - 2, 2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 63, 2 ** 64, -1]


def a_char(rng):
    pool = rng.choice((ASCII_DIGITS, OTHER_DIGITS, SURROGATE_ESCAPES, ODD))
    return rng.choice(pool)


def a_number(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return TEXT(rng.choice(BOUNDS))
    if kind == 1:
        return u"0" * rng.randrange(1, 40) + TEXT(rng.randrange(1000))
    if kind == 2:
        # Past the 4300 digits Python 3.11 refuses to convert, and short of it.
        length = rng.choice(
            (rng.randrange(10, 20), rng.randrange(4290, 4310), rng.randrange(20, 6000)))
        return u"".join(rng.choice(ASCII_DIGITS) for _ in range(length))
    if kind == 3:
        return u"".join(rng.choice(OTHER_DIGITS) for _ in range(rng.randrange(1, 4)))
    digits = list(TEXT(rng.randrange(2 ** 32)))
    digits[rng.randrange(len(digits))] = rng.choice(OTHER_DIGITS + SURROGATE_ESCAPES)
    return u"".join(digits)


def mutate_text(rng, text):
    spot = rng.randrange(len(text) + 1)
    how = rng.randrange(4)
    if how == 0 or not text:
        return text[:spot] + a_char(rng) + text[spot:]
    spot = min(spot, len(text) - 1)
    if how == 1:
        return text[:spot] + a_char(rng) + text[spot + 1:]
    if how == 2:
        return text[:spot] + text[spot + 1:]
    return text + a_number(rng)


def mutate(rng, args):
    args = list(args)
    for _ in range(rng.randrange(1, 5)):
        how = rng.randrange(8)
        spot = rng.randrange(len(args) + 1)
        if how == 0:
            args.insert(spot, rng.choice(WORDS))
        elif how == 1:
            args[spot:spot] = [u"--line", a_number(rng)]
        elif how == 2:
            args.insert(spot, u"--line=" + a_number(rng))
        elif args and how == 3:
            del args[min(spot, len(args) - 1)]
        elif args and how == 4:
            args.insert(spot, rng.choice(args))
        elif args and how == 5:
            i = rng.randrange(len(args))
            args[i] = mutate_text(rng, args[i])
        elif args and how == 6:
            i = rng.randrange(len(args))
            args[i] = args[i] + rng.choice(args)
        else:
            args.insert(spot, u"".join(a_char(rng) for _ in range(rng.randrange(1, 6))))
    return args


class Target(object):
    """parse() with the promise checked and the lines of command.py it ran
    recorded."""

    def __init__(self, command):
        self.command = command
        self.filename = os.path.splitext(os.path.realpath(command.__file__))[0]
        self.arcs = set()
        self._last = None

    def _local(self, frame, event, _arg):
        if event == "line":
            self.arcs_now.add((self._last, frame.f_lineno))
            self._last = frame.f_lineno
        return self._local

    def _global(self, frame, _event, _arg):
        if os.path.splitext(os.path.realpath(frame.f_code.co_filename))[0] == self.filename:
            return self._local
        return None

    def run(self, args):
        """(failure key, description) for a broken promise, else None; and
        whether the input ran lines not run before."""
        command = self.command
        self.arcs_now, self._last = set(), None
        start = cpu_time()
        sys.settrace(self._global)
        try:
            options = command.parse([native(a) for a in args])
        except command.UsageError:
            options = None
        except Exception as error:  # the very thing looked for
            return self._raised(error), self._new()
        finally:
            sys.settrace(None)
        spent = cpu_time() - start
        if spent > SLOW_SECONDS:
            return ("slow", "parse took %.1f s of processor time" % spent), self._new()
        broken = None if options is None else self._check(options, args)
        if broken is None:
            return None, self._new()
        return (("broken",) + broken[:1], "broken promise: " + broken[1]), self._new()

    def _new(self):
        new = not self.arcs_now <= self.arcs
        self.arcs |= self.arcs_now
        return new

    def _raised(self, error):
        frames = traceback.extract_tb(sys.exc_info()[2])
        filename, line = frames[-1][0], frames[-1][1]
        ours = [f for f in frames if os.path.splitext(os.path.realpath(f[0]))[0] == self.filename]
        where = "%s:%d" % (os.path.basename(ours[-1][0]), ours[-1][1]) if ours else "?"
        # Apart by the message's wording too, numbers and quoted input aside:
        # int() fails on a non-ASCII digit and on too many digits alike.
        shape = re.sub(u"'.*", u"", re.sub(u"[0-9]+", u"#", TEXT(error)))[:60]
        key = (type(error).__name__, where, os.path.basename(filename), line, shape)
        return key, "%s raised at %s: %s" % (type(error).__name__, where, str(error)[:120])

    def _check(self, options, args):
        command = self.command
        if not isinstance(options, command.Options):
            return "type", "returned %r, not Options" % (options,)
        if options.action not in command.ACTIONS + ("help", "version"):
            return "action", "unknown action %r" % (options.action,)
        line = options.line
        if line is None:
            return None
        if isinstance(line, bool) or not isinstance(line, (int, type(2 ** 64))):
            return "int", "line %r is not an int" % (line,)
        if not 0 <= line <= command.LARGEST_LINE:
            return "range", "line %d out of range" % line
        written = [a[len(u"--line="):] if a.startswith(u"--line=") else a for a in args]
        if not any(re.match(u"[0-9]+\\Z", w) and int(w) == line for w in written):
            return "ascii", "line %d is not written in ASCII digits in the arguments" % line
        return None


def shortest(target, args, key):
    """The input cut down, argument by argument and then character by
    character, as long as it still fails the same way."""
    budget = [2000]  # runs: enough for a short input, bounded for one of 6000 digits

    def same(candidate):
        budget[0] -= 1
        return budget[0] > 0 and (target.run(candidate)[0] or (None,))[0] == key

    i = 0
    while i < len(args):
        candidate = args[:i] + args[i + 1:]
        if same(candidate):
            args = candidate
        else:
            i += 1
    for i in range(len(args)):
        chunk = max(len(args[i]) // 2, 1)
        while True:
            j = 0
            while j < len(args[i]):
                candidate = args[:i] + [args[i][:j] + args[i][j + chunk:]] + args[i + 1:]
                if same(candidate):
                    args = candidate
                else:
                    j += chunk
            if chunk == 1:
                break
            chunk //= 2
    return args


def read_corpus(folder):
    seeds = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as source:
            seeds.append([TEXT(a) for a in json.loads(source.read().decode("ascii"))])
    return seeds


def show(args):
    """The input as repr() shows it, an argument of thousands of digits cut
    to its start and length."""
    shown = []
    for arg in args:
        text = repr(native(arg))
        if len(arg) > 60:
            text = "%s...%s (%d characters)" % (text[:30], text[-1], len(arg))
        shown.append(text)
    return "[" + ", ".join(shown) + "]"


def main(argv):
    import optparse  # argparse is not in every Python 2.7

    parser = optparse.OptionParser(
        usage="%prog [--seconds N | --runs N] [--seed N] [--crashes DIR]")
    parser.add_option("--seconds", type="float", default=60.0)
    parser.add_option("--runs", type="int", default=0, help="stop after this many instead")
    parser.add_option("--seed", type="int", default=None)
    parser.add_option("--corpus", default=os.path.join(HERE, "corpus", "command"))
    parser.add_option("--crashes", default=None, help="write each failing input here")
    options, rest = parser.parse_args(argv)
    if rest:
        parser.error("unexpected %s" % rest[0])
    seed = options.seed if options.seed is not None else random.randrange(2 ** 32)
    rng = random.Random(seed)
    target = Target(load_command())
    corpus = read_corpus(options.corpus)
    failures = {}  # key: [description, shortest input, times seen]
    runs = 0
    start = time.time()
    pending = list(corpus)  # the seeds run once as they are
    while True:
        elapsed = time.time() - start
        if options.runs and runs >= options.runs or not options.runs and elapsed >= options.seconds:
            break
        args = pending.pop() if pending else mutate(rng, rng.choice(corpus))
        failure, new = target.run(args)
        runs += 1
        if new and not failure:
            corpus.append(args)
        if failure:
            key, description = failure
            if key not in failures:
                failures[key] = [description, shortest(target, args, key), 0]
            failures[key][2] += 1
    elapsed = max(time.time() - start, 1e-9)
    version = "%d.%d.%d" % sys.version_info[:3]
    print("command (Python %s, seed %d): %d runs in %.0f s, %d exec/s, corpus %d, failures %d"
          % (version, seed, runs, elapsed, runs / elapsed, len(corpus), len(failures)))
    for number, (description, args, times) in enumerate(sorted(failures.values()), 1):
        print("  FAILURE %d (%d inputs): %s\n    shortest input: %s"
              % (number, times, description, show(args)))
        if options.crashes:
            if not os.path.isdir(options.crashes):
                os.makedirs(options.crashes)
            name = "python%s-%d.txt" % (version, number)
            with open(os.path.join(options.crashes, name), "w") as out:
                out.write("%s\n%s\n" % (description, show(args)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
