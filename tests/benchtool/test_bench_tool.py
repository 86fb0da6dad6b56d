"""Tests of tools/bench's own orchestration, in a world of stand-ins: cmake,
the two interpreters and the core's benchmark are one recording program,
so that the order of the steps, their arguments, environments and output
files, and the run's exit status are seen without building or measuring.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BENCH = os.path.join(TOP, "tools", "bench")
SEEN = ("LD_PRELOAD", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "VCIOEMU_REVISION", "VCIOEMU_GPIO",
        "VCIOEMU_LIBRARY")
STAND_IN = """#!%s
import json, os, sys
name = os.path.basename(sys.argv[0])
if sys.argv[1:2] == ["-c"]:
    print(os.path.realpath(sys.argv[0]))
    sys.exit(0)
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps([name] + sys.argv[1:] + [{k: os.environ[k] for k in %r if k in os.environ}]) + "\\n")
if name == "cmake" and sys.argv[1] == "-S":
    world = os.path.dirname(sys.argv[0])
    os.makedirs(os.path.join(sys.argv[4], "bench"))
    with open(os.path.join(sys.argv[4], "bench", "bench.conf"), "w") as conf:
        conf.write("floor /f.so\\nemulator /e.so\\ncore %%s/core\\nflavour 2 %%s/py2 /m2\\nflavour 3 %%s/py3 /m3\\n"
                   %% (world, world, world))
print("out of " + name)
sys.exit(int(os.environ.get("FAIL_" + name, "0")))
""" % (sys.executable, SEEN)


class World(unittest.TestCase):
    def setUp(self):
        self.world = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.world)
        for name in ("cmake", "py2", "py3", "core"):
            path = os.path.join(self.world, name)
            with open(path, "w") as stand_in:
                stand_in.write(STAND_IN)
            os.chmod(path, 0o755)
        self.build = os.path.join(self.world, "build")
        self.env = dict(os.environ, PATH=self.world + os.pathsep + os.environ["PATH"], BENCH_BUILD_DIR=self.build,
                        PYTHON2=os.path.join(self.world, "py2"), PYTHON3=os.path.join(self.world, "py3"),
                        FAKE_LOG=os.path.join(self.world, "log"), BENCH_COMMAND="0")
        for name in SEEN:
            self.env.pop(name, None)

    def bench(self, *args, **env):
        done = subprocess.run([BENCH] + list(args), env=dict(self.env, **env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        calls = []
        if os.path.exists(self.env["FAKE_LOG"]):
            with open(self.env["FAKE_LOG"]) as log:
                calls = [json.loads(line) for line in log]
        return done, calls

    def test_every_part_in_order_with_its_arguments_and_environment(self):
        done, calls = self.bench("--rounds", "3", "--flips", "7", "--changes", "9", "--round-ms", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        steps = [call[0] + " " + os.path.basename(call[1]) for call in calls]
        self.assertEqual(steps, ["cmake -S", "cmake --build", "py2 bench.py", "py3 bench.py", "py3 report.py"]
                         + ["py2 switch.py", "py3 switch.py"] * 3
                         + ["py3 indicator.py", "py3 changes.py", "py2 changes.py", "py3 report.py",
                            "core --benchmark_repetitions=5"])
        self.assertEqual(calls[2][2:], ["--floor-library", "/f.so", "--rounds", "3", "--round-ms", "1",
                                        {"LD_PRELOAD": "/e.so", "PYTHONPATH": "/m2", "PYTHONDONTWRITEBYTECODE": "1"}])
        self.assertEqual(calls[10][2:], ["--board", "3 B+, no expander chip", "--rounds", "3", "--round-ms", "1",
                                        {"LD_PRELOAD": "/e.so", "PYTHONPATH": "/m3", "PYTHONDONTWRITEBYTECODE": "1",
                                         "VCIOEMU_REVISION": "0xa020d3", "VCIOEMU_GPIO": "no-expander"}])
        self.assertEqual(calls[5][-1]["VCIOEMU_GPIO"], "")
        self.assertEqual(calls[11][2:], ["--emulator", "/e.so", "--python", self.world + "/py3", "/m3", "--python",
                                         self.world + "/py2", "/m2", "--flips", "7", "--idle-seconds", "20", {}])
        self.assertEqual(calls[13][-1]["PYTHONPATH"].split(":")[0], "/m2")
        self.assertEqual(calls[13][-1]["VCIOEMU_LIBRARY"], "/e.so")
        self.assertEqual(calls[13][2:4], ["--changes", "9"])
        reports = os.path.join(self.build, "bench")
        self.assertEqual(calls[14][2:-1], [os.path.join(reports, name + ".json") for name in (
            "switch-0x9000c1-python2", "switch-0x9000c1-python3", "switch-0xa02082-python2",
            "switch-0xa02082-python3", "switch-0xa020d3-python2", "switch-0xa020d3-python3",
            "indicator", "changes-python3", "changes-python2")])
        with open(os.path.join(reports, "python2.json")) as result:
            self.assertEqual(result.read(), "out of py2\n")
        # The children's output and ours, in the order they were made.
        self.assertEqual(done.stdout, "out of py3\n\nout of py3\n\nout of core\n")

    def test_parts_left_out(self):
        done, calls = self.bench(BENCH_SWITCH="0", BENCH_INDICATOR="0", BENCH_CHANGES="0", BENCH_CORE="0")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([call[0] for call in calls], ["cmake", "cmake", "py2", "py3", "py3"])
        self.assertEqual(done.stdout, "out of py3\n")

    def test_a_failing_step_ends_the_run_with_its_status(self):
        done, calls = self.bench(FAIL_py2="5")
        self.assertEqual((done.returncode, [call[0] for call in calls]), (5, ["cmake", "cmake", "py2"]))

    def test_the_soak_alone(self):
        done, calls = self.bench("--soak-hours", "0.5", "--flips", "3", SOAK_PYTHON="2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(calls[2][1:-1], [os.path.join(TOP, "bench", "soak.py"), "--emulator", "/e.so", "--python",
                                          self.world + "/py2", "/m2", "--hours", "0.5", "--report-minutes", "10"])
        self.assertEqual(len(calls), 3)

    def test_a_missing_value(self):
        for option in ("--flips", "--idle-seconds", "--changes", "--soak-hours", "--soak-report-minutes"):
            done, calls = self.bench("--rounds", "3", option)
            self.assertEqual((done.returncode, done.stdout, done.stderr, calls),
                             (2, "", "tools/bench: %s needs a value\n" % option, []))

    def test_no_interpreter(self):
        done, calls = self.bench(PYTHON2=os.path.join(self.world, "missing"), PATH=self.world + ":/usr/bin:/bin")
        self.assertEqual((done.returncode, done.stderr, calls),
                         (1, "tools/bench: no %s/missing found; name one with PYTHON2=...\n" % self.world, []))


if __name__ == "__main__":
    unittest.main()
