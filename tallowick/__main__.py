"""python -m tallowick: the tallowick command where it is not installed as
one (a built tree, or an interpreter without the console script)."""

import sys

# SIGINT before the command has taken the signals over (while Python loads
# it), or during a one-shot switch, ends the run as an interrupted command
# ends, with status 130 and no traceback.
try:
    from tallowick.command import main

    if __name__ == "__main__":
        sys.exit(main())
except KeyboardInterrupt:
    sys.exit(130)
except SystemError as error:
    # Python 3.6 turns one that meets its compiler into this.
    if isinstance(getattr(error, "__cause__", None), KeyboardInterrupt):
        sys.exit(130)
    raise
