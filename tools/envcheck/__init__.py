"""The project's checks in foreign environments: Debian roots under user-mode
emulation or native, and virtual machines, all entries of table.ENTRIES.

    python3 tools/envcheck --list | --probe | [--env NAME]... [--prepare] ...

Standard library only; runs under the host's Python 3 (3.11, 3.13) and,
for the steps inside a root, under that root's python3 (3.9 and newer).
"""
