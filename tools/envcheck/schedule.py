"""What runs where, and the runs side by side: a root's stages one after
another (each in a mount namespace of its own), roots and machines
PARALLEL at a time, the roots a run lacks made meanwhile in the background."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import time

from . import cache, report, roots, table

MAIN = os.path.dirname(os.path.abspath(__file__))
TAIL_ORDER = ("deb-install", "bare-pi", "deb-build", "ctest", "build", "configure")


def stages(entry):
    """The stages of a root's check, in order; later ones only after the
    earlier ones passed."""
    if table.SUITE not in entry.checks:
        return []
    out = ["run"]
    if table.BARE_PI in entry.checks:
        out.append("bare-pi")
    if table.DEB in entry.checks:
        out.append("install")
    return out


def select(names=(), kind="all", entries=table.ENTRIES):
    """The entries a run checks: those named, in the table's order, else
    every entry of the kind but the helpers."""
    if names:
        unknown = [n for n in names if n not in [e.name for e in entries]]
        if unknown:
            raise KeyError(unknown[0])
        return [e for e in entries if e.name in names]
    chosen = [e for e in entries if not e.helper]
    if kind == "root":
        return table.roots(chosen)
    if kind == "machine":
        return table.machines(chosen)
    # Machines first: they need no root, so they run while roots are made.
    return table.machines(chosen) + table.roots(chosen)


def out_folder(repo):
    return os.environ.get("TARGET_CHECK_OUT") or os.path.join(repo, "build", "target-check")


def fresh_folder(folder):
    """A root's folder of logs emptied, but for the log of a root being
    made meanwhile by a run of its own."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name != "debootstrap.log":
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                import shutil
                shutil.rmtree(path)
            else:
                os.unlink(path)


# The stages running now, stopped with the run.
CHILDREN = set()


def call(argv):
    child = subprocess.Popen(argv)
    CHILDREN.add(child)
    try:
        return child.wait()
    finally:
        CHILDREN.discard(child)


def stage_command(stage, entry, root, head_only, cmake_args):
    return (["unshare", "--mount", "--propagation", "private", sys.executable, MAIN, "stage", stage,
             entry.name, root, "1" if head_only else "0", "--"] + list(cmake_args))


def show_tail(entry, folder):
    for name in TAIL_ORDER:
        path = os.path.join(folder, name + ".log")
        if os.path.exists(path) and os.path.getsize(path):
            roots.log("%s: last lines of %s.log:" % (entry.name, name))
            with open(path, errors="replace") as f:
                text = f.read()
            sys.stderr.write("".join(line + "\n" for line in text.splitlines()[-40:]))
            excerpt = report.failures(text)
            if excerpt:
                roots.log("%s: the failures in %s.log:" % (entry.name, name))
                sys.stderr.write("".join(line + "\n" for line in excerpt))
            return


def run_root(entry, repo, out, head_only, cmake_args, since):
    folder = os.path.join(out, entry.name)
    t0 = time.time()
    lock = roots.ensure_root(entry, folder)
    if lock is None:
        status = "FAILED (root creation; see %s)" % os.path.join(folder, "debootstrap.log")
        with open(os.path.join(folder, "status"), "w") as f:
            f.write(status + "\n")
        return report.Result(entry.name, status, seconds=time.time() - t0)
    waited = time.time() - t0
    root = cache.root_path(entry)
    try:
        roots.log("%s: root ready in %s; building and testing" % (entry.name, report.span(waited)))
        status = "PASSED"
        for stage in stages(entry):
            if call(stage_command(stage, entry, root, head_only, cmake_args)):
                status = "FAILED (%s)" % (report.last(report.read_facts(os.path.join(folder, "facts")),
                                                      "failed") or stage)
                show_tail(entry, folder)
                break
            if stage == "run" and table.DEB in entry.checks:
                roots.log("%s: installing the Debian package in a fresh overlay" % entry.name)
    finally:
        lock.release()
    with open(os.path.join(folder, "status"), "w") as f:
        f.write(status + "\n")
    note = cache.made_note(root)
    made = ""
    if note.get("seconds"):
        made = "made in %s (%s); waited for here %s" % (
            report.span(note["seconds"]),
            "this run" if os.path.getmtime(os.path.join(root, ".target-check-root")) >= since else "cached",
            report.span(waited))
    with open(os.path.join(folder, "summary"), "w") as f:
        f.write(report.details(entry.name, folder, made))
    for what in report.every(report.read_facts(os.path.join(folder, "facts")), "not_checked"):
        roots.log("%s: %s" % (entry.name, what))
    return report.root_result(entry.name, folder, time.time() - t0)


def guarded(run, entry, *args):
    """A run whose fault ends in a result of its own, not in the others'."""
    try:
        return run(entry, *args)
    except Exception as error:  # noqa: B902 - reported, with the others going on
        import traceback
        traceback.print_exc()
        return report.Result(entry.name, "FAILED (%s: %s)" % (type(error).__name__, error))


# The entries this process checks, and the machines whose check has ended:
# a Raspberry Pi machine compares its answers with gpio-sim's of this run.
RUNNING = set()
FINISHED = set()
RUN_STARTED = None


def run_machine(entry, repo):
    from . import machines
    try:
        return machines.check(entry, repo)
    except (subprocess.CalledProcessError, RuntimeError, OSError) as error:
        return report.Result(entry.name, "FAILED (%s)" % error, failed=1)
    finally:
        FINISHED.add(entry.name)


class Background(object):
    """The roots a run lacks, but the first, made one after another by a
    process of its own while the first is checked; each root's turn waits
    for its lock. Stopped, with its debootstrap, when the run ends."""

    def __init__(self, entries, out):
        self.process = None
        missing = [e.name for e in table.roots(entries)[1:] if not os.path.isdir(cache.root_path(e))]
        if not missing:
            return
        logfile = os.path.join(out, "background-roots.log")
        roots.log("making in the background: %s (log: %s)" % (" ".join(missing), logfile))
        with open(logfile, "a") as f:
            self.process = subprocess.Popen([sys.executable, MAIN, "make-roots"] + missing, stdout=f,
                                            stderr=subprocess.STDOUT, start_new_session=True)

    def wait(self):
        if self.process:
            self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except OSError:
                pass
            self.process.wait()


def make_roots(names, out):
    """The background's work: each root unless the cache has it or another
    run holds it."""
    for name in names:
        entry = table.by_name(name)
        if roots.prepare_root(entry, os.path.join(out, name)) == "failed":
            roots.log("%s: root creation failed" % name)
    return 0


def prepare(entries, out):
    """Only makes the roots the cache lacks."""
    results = []
    background = Background(entries, out)
    try:
        left = []
        for entry in table.roots(entries):
            t0 = time.time()
            outcome = roots.prepare_root(entry, os.path.join(out, entry.name))
            root = cache.root_path(entry)
            if outcome == "ready":
                results.append(report.Result(entry.name, "root ready: " + root, seconds=time.time() - t0))
            elif outcome == "left":
                left.append(entry)
                results.append(report.Result(entry.name, "left to another run that holds it"))
            else:
                results.append(report.Result(entry.name, "FAILED (root creation; see %s)" % os.path.join(
                    out, entry.name, "debootstrap.log")))
        background.wait()
        for entry in left:
            if os.path.isdir(cache.root_path(entry)):
                results[[r.name for r in results].index(entry.name)].status = \
                    "root ready: " + cache.root_path(entry)
    finally:
        background.stop()
    return results


def check(entries, repo, head_only=False, cmake_args=(), rebuild=False, parallel=2):
    """Every entry's checks, PARALLEL at a time; the results in the table's
    order."""
    out = out_folder(repo)
    since = float(os.environ.get("TARGET_CHECK_SINCE") or time.time())
    for entry in table.roots(entries):
        fresh_folder(os.path.join(out, entry.name))
    if rebuild:
        # All at once before any is made again, so that none made by this
        # run is thrown away.
        for entry in table.roots(entries):
            with cache.root_lock(entry):
                cache.remove_tree(cache.root_path(entry))
    background = Background(entries, out)
    RUNNING.update(e.name for e in entries)
    global RUN_STARTED
    RUN_STARTED = RUN_STARTED or time.time()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, parallel))
    futures = []
    try:
        for entry in entries:
            if entry.runs == table.MACHINE:
                futures.append(pool.submit(guarded, run_machine, entry, repo))
            else:
                futures.append(pool.submit(guarded, run_root, entry, repo, out, head_only,
                                           cmake_args, since))
        return [f.result() for f in futures]
    except BaseException:
        # Stopped: nothing more starts, and the stages running end (each
        # takes its overlay away), instead of the run going on to its end.
        for future in futures:
            future.cancel()
        for child in list(CHILDREN):
            child.terminate()
        raise
    finally:
        pool.shutdown(wait=True)
        background.stop()
