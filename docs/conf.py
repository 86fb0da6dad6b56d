# The manual of pyTallowick, built by tools/docs with Debian's Sphinx alone:
# HTML, the man page tallowick(1) from the command's pages, and a check that
# runs every example in it against the firmware emulator.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "pyTallowick"
author = "pyTallowick developers"
copyright = "pyTallowick developers"
release = version = "1.0.0"

# stubdocs: pyTallowick's type and methods have no docstrings; their texts
# and signatures come from its type stub.
extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest", "tallowick_docs", "stubdocs"]
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_theme_options = {"nosidebar": False, "fixed_sidebar": False}
html_sidebars = {"**": ["localtoc.html", "relations.html", "searchbox.html"]}
html_static_path = []
html_last_updated_fmt = None
html_use_index = True

# The type comments that Python 2.7 needs are no help to a reader, and would
# name typing's classes, which this manual does not document.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
# gpiozero's own texts name its classes, which this manual does not document.
autodoc_inherit_docstrings = False

# The same pages make the man page: the command's overview and one section
# per action.
man_pages = [("command/index", "tallowick", "switch the Raspberry Pi camera LED", [author], 1)]
man_show_urls = False

# Doctests run in this process, against the emulator tools/docs preloads.
doctest_global_setup = """
try:
    import gpiozero
except ImportError:
    gpiozero = None
"""
