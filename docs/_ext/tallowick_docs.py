"""The manual's own directives.

``boards-table``: the table of boards and their camera LEDs, made from the
core's board table (``tallowick._kernel``) rather than written twice.

``shell-example``: a shell session shown as a console block; when
``TALLOWICK_DOCS_RUN=1`` (tools/docs --check), each ``$ tallowick ...`` line
runs against the firmware emulator with the board and settings given, and
output that differs from the page fails the build.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList
from sphinx.util import logging

logger = logging.getLogger(__name__)

# Every board type the revision codes may carry.
BOARD_TYPES = range(0x100)
NEW_STYLE = 1 << 23


def _board_rows():
    from tallowick import _kernel

    roads = {
        "soc": "SoC GPIO {line}, line {line} of the ``pinctrl-bcm2835`` chip",
        "firmware": "firmware line {line}: line {expander} of the ``raspberrypi-exp-gpio`` chip "
                    "(through ``/dev/vcio`` where the kernel has no such chip)",
        "none": "none: refused",
        "carrier": "on the carrier board: refused; name a firmware line with ``--line``",
    }
    rows = []
    for board_type in BOARD_TYPES:
        by_pcb = []
        for pcb in range(16):
            code = NEW_STYLE | (board_type << 4) | pcb
            model = _kernel.board_model(code)
            if model == "unknown board":
                break
            road, line, name = _kernel.camera_led(code)
            text = roads[road].format(line=line, expander=(line or 0) - _kernel.FIRST_EXPANDER_LINE)
            if name:
                text += " (``%s``)" % name
            by_pcb.append((pcb, model, text, road))
        if not by_pcb:
            continue
        common = by_pcb[-1]
        for pcb, model, text, road in by_pcb:
            if text != common[2]:
                rows.append(("%s, PCB revision 1.%d" % (model, pcb), text, road))
        rows.append((common[1], common[2], common[3]))
    return rows


class BoardsTable(Directive):
    def run(self):
        lines = [".. list-table::", "   :header-rows: 1", "   :widths: 30 70", "",
                 "   * - Board", "     - Camera LED, and the road ``tallowick`` takes"]
        for model, text, _ in _board_rows():
            lines += ["   * - %s" % model.replace("Raspberry Pi ", ""), "     - %s" % text]
        container = nodes.container()
        self.state.nested_parse(StringList(lines, "boards-table"), self.content_offset, container)
        return container.children


def _run_session(lines, env_words, where):
    """Runs each `$ ` command of the session; returns the problems found."""
    env = dict(os.environ)
    for word in env_words:
        key, _, value = word.partition("=")
        env[key] = value
    env["PYTHONUNBUFFERED"] = "1"
    problems = []
    commands = []
    for line in lines:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line)
    workdir = tempfile.mkdtemp(prefix="tallowick-docs-")
    for command, expected in commands:
        words = shlex.split(command)
        if words[0] == "tallowick":
            argv = [sys.executable, "-m", "tallowick"] + words[1:]
        elif words[:3] == ["python3", "-m", "tallowick"]:
            argv = [sys.executable] + words[1:]
        else:
            problems.append("%s: only tallowick commands can run here: %s" % (where, command))
            continue
        run = subprocess.run(argv, cwd=workdir, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
        got = run.stdout.rstrip("\n").split("\n") if run.stdout.strip() else []
        want = [line for line in expected]
        while want and not want[-1].strip():
            want.pop()
        refused = any(line.startswith(("error:", "usage:")) for line in want)
        if got != want:
            problems.append("%s: `%s` printed\n%s\nnot\n%s" % (where, command, "\n".join(got), "\n".join(want)))
        elif (run.returncode != 0) != refused:
            problems.append("%s: `%s` ended with exit status %d" % (where, command, run.returncode))
    return problems, len(commands)


class ShellExample(Directive):
    """A console session; option ``board``: the emulated board's revision
    code, ``env``: further emulator settings (``VCIOEMU_GPIO=...``)."""

    has_content = True
    option_spec = {"board": directives.unchanged, "env": directives.unchanged}

    def run(self):
        text = "\n".join(self.content)
        block = nodes.literal_block(text, text)
        block["language"] = "console"
        if os.environ.get("TALLOWICK_DOCS_RUN") == "1":
            env_words = shlex.split(self.options.get("env", ""))
            if "board" in self.options:
                env_words.append("VCIOEMU_REVISION=" + self.options["board"])
            source, line = self.state_machine.get_source_and_line(self.lineno)
            where = "%s:%s" % (os.path.relpath(source), line)
            problems, count = _run_session(list(self.content), env_words, where)
            env = self.state.document.settings.env
            env.tallowick_commands_run = getattr(env, "tallowick_commands_run", 0) + count
            for problem in problems:
                logger.warning(problem, location=(env.docname, self.lineno))
        return [block]


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# A README block that runs: <!-- example: board=CODE [python] --> just above it.
README_EXAMPLE = re.compile(r"<!-- example: board=(0x[0-9a-f]+)( python)? -->\n```\w*\n(.*?)```", re.S)


def _check_readme(app):
    """The front page's examples, run as the manual's are."""
    if os.environ.get("TALLOWICK_DOCS_RUN") != "1" or app.builder.name != "doctest":
        return
    with open(README) as page:
        text = page.read()
    count = 0
    for match in README_EXAMPLE.finditer(text):
        board, python, block = match.groups()
        where = "README.md:%d" % (text.count("\n", 0, match.start()) + 2)
        if python:
            env = dict(os.environ, VCIOEMU_REVISION=board)
            run = subprocess.run([sys.executable, "-c", block], cwd=tempfile.mkdtemp(), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            problems = [] if run.returncode == 0 else ["%s: the Python example failed:\n%s" % (where, run.stdout)]
            ran = 1
        else:
            problems, ran = _run_session(block.rstrip("\n").split("\n"), ["VCIOEMU_REVISION=" + board], where)
        count += ran
        for problem in problems:
            logger.warning(problem)
    if not count:
        logger.warning("README.md: no example found to run")
    app.env.tallowick_commands_run = getattr(app.env, "tallowick_commands_run", 0) + count


def _report(app, exception):
    if exception is None and os.environ.get("TALLOWICK_DOCS_RUN") == "1":
        count = getattr(app.env, "tallowick_commands_run", 0)
        logger.info("shell examples: %d commands run against the emulator" % count)
        with open(os.path.join(app.outdir, "shell-examples.txt"), "w") as out:
            out.write("%d\n" % count)


def _merge(app, env, docnames, other):
    env.tallowick_commands_run = getattr(env, "tallowick_commands_run", 0) + getattr(
        other, "tallowick_commands_run", 0)


def setup(app):
    app.add_directive("boards-table", BoardsTable)
    app.add_directive("shell-example", ShellExample)
    app.connect("builder-inited", _check_readme)
    app.connect("build-finished", _report)
    app.connect("env-merge-info", _merge)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
