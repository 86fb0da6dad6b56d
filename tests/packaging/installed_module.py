"""Run by tools/check-packaging under the interpreter that installed the
package (Python 2.7 too): the installed module runs the example from
outside the tree, its requests reach the emulator and its descriptor is
closed again.

    python installed_module.py SITE EXAMPLE    SITE: where the module must come from
"""
import ctypes, os, runpy, sys
import pyTallowick
site = os.path.realpath(sys.argv[1])
where = os.path.realpath(pyTallowick.__file__)
assert where.startswith(site + os.sep), "imported %s, not the installed module" % where
emulator = ctypes.CDLL(os.environ["VCIOEMU_LIBRARY"])
sys.argv = sys.argv[2:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
except SystemExit as done:
    assert not done.code, "the example failed"
# The board's revision (line 134 is the SD card's on some boards), then two
# switches and two reads.
assert emulator.vcioemu_request_count() == 5, "expected 5 firmware requests"
assert emulator.vcioemu_open_descriptors() == 0, "descriptor left open"
print("installed module %s works" % where)
