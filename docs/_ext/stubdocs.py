"""The texts and signatures of pyTallowick's type and methods, read from its
type stub (pyTallowick-stubs/__init__.pyi).

The compiled module carries no docstrings for them, and no signatures autodoc
could read: the stub is the one place their documentation lives, so the
manual takes it from there. A documented pyTallowick object the stub does not
describe is a warning, which tools/docs makes an error."""

import ast
import os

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


def _entry(app, name):
    if not name.startswith(MODULE + ".") or name == MODULE:
        return None
    entry = app.env.tallowick_stub.get(name)
    if entry is None or not entry[0]:
        logger.warning("%s: documented in the manual, but the type stub gives it no text", name)
        return None
    return entry


def _load(app):
    app.env.tallowick_stub = read_stub(os.path.join(app.srcdir, STUB))
    app.env.tallowick_stub_shown = set()
    app.env.tallowick_stub_signed = set()


def _docstring(app, what, name, obj, options, lines):
    entry = _entry(app, name)
    if entry is not None:
        lines[:] = entry[0].splitlines() + [""]
        app.env.tallowick_stub_shown.add(name)


def _signature(app, what, name, obj, options, signature, return_annotation):
    entry = _entry(app, name)
    if entry is not None and entry[1] is not None:
        app.env.tallowick_stub_signed.add(name)
        return entry[1], None
    return None


def _skip(app, what, name, obj, skip, options):
    # autodoc leaves out members without a docstring of their own; these
    # have theirs in the stub.
    owner = getattr(obj, "__objclass__", None)
    if not skip or owner is None or getattr(owner, "__module__", None) != MODULE:
        return None
    if options.get("exclude-members") and name in options["exclude-members"]:
        return None
    if "%s.%s.%s" % (MODULE, owner.__name__, name) in app.env.tallowick_stub:
        return False
    return None


def _merge(app, env, docnames, other):
    env.tallowick_stub_shown |= getattr(other, "tallowick_stub_shown", set())
    env.tallowick_stub_signed |= getattr(other, "tallowick_stub_signed", set())


def _check(app, env):
    # autodoc drops a member it thinks undocumented, and shows a method
    # whose signature it cannot read with none, without a word: a class the
    # manual shows must show every method the stub documents, as declared.
    for name, (_, signature) in sorted(env.tallowick_stub.items()):
        owner = name.rsplit(".", 1)[0]
        if owner not in env.tallowick_stub or owner not in env.tallowick_stub_shown:
            continue
        if name not in env.tallowick_stub_shown:
            logger.warning("%s: documented in the type stub, missing from the manual", name)
        elif name not in env.tallowick_stub_signed:
            logger.warning("%s: the manual does not show the type stub's signature %s", name, signature)


def setup(app):
    app.connect("builder-inited", _load)
    app.connect("autodoc-process-docstring", _docstring)
    app.connect("autodoc-process-signature", _signature)
    app.connect("autodoc-skip-member", _skip)
    app.connect("env-merge-info", _merge)
    app.connect("env-check-consistency", _check)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
