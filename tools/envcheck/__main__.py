"""Checks the project in the environments of table.py.

    python3 tools/envcheck [--env NAME]... [--kind root|machine] [--head]
                           [--rebuild-roots] [-- CMAKE-ARGS...]
    python3 tools/envcheck [--env NAME]... --prepare   only make missing roots
    python3 tools/envcheck [--env NAME]... --probe     can this machine run them
    python3 tools/envcheck --list [--kind ...]
    python3 tools/envcheck deb build OUTDIR | deb install DEB

Roots are made once with debootstrap and kept in $TARGET_CHECK_CACHE
(default /var/cache/pytallowick-roots); a run never writes into a cached
root but stacks a throw-away overlay on it in a private mount namespace.
Logs stay in build/target-check/<root>/ ($TARGET_CHECK_OUT) and, for a
machine, build-kernel-check/kernel-check/ ($KERNEL_CHECK_BUILD),
build/pi-check/<machine>/ ($PI_CHECK_OUT) or build/units-check/
($UNITS_CHECK_OUT).
TARGET_CHECK_PARALLEL (2) environments run at once. Needs root.
One line per environment at the end, then "N passed, N failed".
"""

import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if sys.path and os.path.abspath(sys.path[0] or ".") == HERE:
    # Run as `python3 tools/envcheck`: the package's folder must not shadow
    # top-level modules with its own.
    sys.path[0] = os.path.dirname(HERE)
elif os.path.dirname(HERE) not in sys.path:
    sys.path.insert(0, os.path.dirname(HERE))

from envcheck import report, schedule, table  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))


def stopped(signum, frame):
    raise SystemExit(128 + signum)


def probe(entries):
    from envcheck import machines, roots
    lines, ok = [], True
    if table.roots(entries):
        can, reason = roots.prepare_host(entries)
        ok = ok and can
        lines.append(reason)
    for entry in table.machines(entries):
        build = os.environ.get("KERNEL_CHECK_BUILD") or os.path.join(REPO, "build-kernel-check")
        reason = machines.missing(entry, REPO, build)
        ok = ok and not reason
        lines.append("%s cannot run here: %s" % (entry.name, reason) if reason
                     else "%s can run here" % entry.name)
    print("; ".join(lines))
    return 0 if ok else 1


def internal(argv):
    """The parts started as processes of their own."""
    if argv[0] == "inside":
        from envcheck import steps
        return steps.main(argv[1:])
    if argv[0] == "deb":
        from envcheck import debian
        return debian.main(argv[1:])
    if argv[0] == "stage":
        from envcheck import roots
        stage, name, root, head = argv[1:5]
        cmake_args = argv[6:] if len(argv) > 5 and argv[5] == "--" else []
        entry = table.by_name(name)
        folder = os.path.join(schedule.out_folder(REPO), name)
        run = roots.STAGES[stage]
        if stage == "run":
            return run(entry, root, REPO, folder, head == "1", cmake_args)
        return run(entry, root, REPO, folder, head == "1")
    if argv[0] == "units":
        from envcheck import units
        return units.inside(*argv[1:6])
    if argv[0] == "make-roots":
        return schedule.make_roots(argv[1:], schedule.out_folder(REPO))
    return None


def main(argv):
    signal.signal(signal.SIGTERM, stopped)
    if argv and argv[0] in ("inside", "deb", "stage", "units", "make-roots"):
        return internal(argv)
    cmake_args = []
    if "--" in argv:
        cmake_args = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser(prog="envcheck", description=__doc__.split("\n\n")[0],
                                     usage=__doc__.split("\n\n")[1])
    parser.add_argument("--env", "--root", action="append", default=[], dest="names")
    parser.add_argument("--kind", choices=("root", "machine", "all"), default="all")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--head", action="store_true")
    parser.add_argument("--rebuild-roots", action="store_true")
    args = parser.parse_args(argv)
    try:
        entries = schedule.select(args.names, args.kind)
    except KeyError as error:
        sys.stderr.write("envcheck: error: unknown environment %s (see --list)\n" % error)
        return 2
    problems = table.problems()
    if problems:
        sys.stderr.write("".join("envcheck: the table: %s\n" % p for p in problems))
        return 2
    if args.list:
        print("\n".join(e.name for e in entries))
        return 0
    if args.probe:
        return probe(entries)
    started = time.time()
    if table.roots(entries):
        from envcheck import roots
        can, reason = roots.prepare_host(entries)
        if not can:
            sys.stderr.write("[envcheck] error: cannot run here: %s\n" % reason)
            return 2
        from envcheck import cache
        os.makedirs(cache.folder(), exist_ok=True)
    out = schedule.out_folder(REPO)
    if args.prepare:
        results = schedule.prepare(entries, out)
        print("\n==================== roots ====================")
        print("\n".join("%-16s %s" % (r.name, r.status) for r in results))
        failed = [r for r in results if not r.ok]
        print("%d roots ready, %d failed" % (len(results) - len(failed), len(failed)))
        return 1 if failed else 0
    parallel = int(os.environ.get("TARGET_CHECK_PARALLEL", "2"))
    results = schedule.check(entries, REPO, args.head, cmake_args, args.rebuild_roots, parallel)
    sys.stdout.write(report.summary(results, time.time() - started))
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
