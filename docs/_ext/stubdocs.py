"""The texts and signatures of pyTallowick's type and methods, read from its
type stub (pyTallowick-stubs/__init__.pyi).

The compiled module carries no docstrings for them, and no signatures autodoc
could read: the stub is the one place their documentation lives, so the
manual takes it from there, through a directive of its own rather than
autodoc (which has nothing to read, and whose hooks for supplying a missing
signature differ between Sphinx releases)::

    .. stubclass:: pyTallowick.Tallowick
       :members: Open, SetState, GetState, Close

A member the stub does not describe, or a method of the stub the directive
leaves out, is a warning, which tools/docs makes an error."""

import ast
import os

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective

from sphinx.util import logging

logger = logging.getLogger(__name__)

MODULE = "pyTallowick"
STUB = os.path.join(os.pardir, "pyTallowick-stubs", "__init__.pyi")


def _parameters(function):
    """The parameters a caller writes, as the stub declares them: no self,
    no annotations, and a positional-only one (__state) by its plain name."""
    arguments = function.args
    plain = arguments.posonlyargs + arguments.args
    if plain and plain[0].arg == "self":
        plain = plain[1:]
    defaults = [None] * (len(plain) - len(arguments.defaults)) + list(arguments.defaults)
    shown = []
    for parameter, default in zip(plain, defaults):
        name = parameter.arg[2:] if parameter.arg.startswith("__") else parameter.arg
        shown.append(name if default is None else "%s=%s" % (name, ast.unparse(default)))
    if arguments.vararg is not None:
        shown.append("*" + arguments.vararg.arg)
    for parameter, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        name = parameter.arg
        shown.append(name if default is None else "%s=%s" % (name, ast.unparse(default)))
    if arguments.kwarg is not None:
        shown.append("**" + arguments.kwarg.arg)
    return "(%s)" % ", ".join(shown)


def read_stub(path):
    """{dotted name: (docstring, signature or None)} for each class of the
    stub and each method of it."""
    with open(path) as stub:
        tree = ast.parse(stub.read(), path)
    found = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        class_name = "%s.%s" % (MODULE, node.name)
        found[class_name] = (ast.get_docstring(node), None)
        for member in node.body:
            if isinstance(member, ast.FunctionDef) and not member.name.startswith("_"):
                found["%s.%s" % (class_name, member.name)] = (ast.get_docstring(member), _parameters(member))
    return found


def _indented(text, indent):
    return [indent + line if line else "" for line in text.splitlines()]


class StubClass(SphinxDirective):
    """A class of the stub and the named methods, in the order given, with
    the stub's texts and signatures."""

    required_arguments = 1
    option_spec = {"members": directives.unchanged_required}

    def run(self):
        stub = read_stub(os.path.join(self.env.srcdir, STUB))
        name = self.arguments[0]
        members = [m.strip() for m in self.options.get("members", "").split(",") if m.strip()]
        for missing in [n for n in [name] + ["%s.%s" % (name, m) for m in members]
                        if n not in stub or not stub[n][0]]:
            logger.warning("%s: shown in the manual, but the type stub gives it no text", missing,
                           location=self.get_location())
        for left_out in sorted(n for n in stub if n.startswith(name + ".")
                               and n.rsplit(".", 1)[1] not in members):
            logger.warning("%s: documented in the type stub, missing from the manual", left_out,
                           location=self.get_location())
        module, _, class_name = name.rpartition(".")
        lines = [".. py:class:: %s()" % class_name, "   :module: %s" % module, ""]
        lines += _indented(stub.get(name, ("", None))[0] or "", "   ") + [""]
        for member in members:
            text, signature = stub.get("%s.%s" % (name, member), ("", None))
            lines += ["   .. py:method:: %s%s" % (member, signature or "()"), ""]
            lines += _indented(text or "", "      ") + [""]
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=STUB), self.content_offset, container)
        return container.children


def setup(app):
    app.add_directive("stubclass", StubClass)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
