"""A test group's script: `python3 SCRIPT BINARY [unittest arguments]`
runs its unittest cases against the build's program BINARY, which every
WindowUnderTest of the group starts unless told another."""

import os
import signal
import sys

from .window import BUILD


def binary():
    """The program of the group's build."""
    return BUILD["binary"]


def main():
    """Takes the program from the command line, runs the calling script's
    cases (results.main) and exits with their outcome."""
    import results  # tests/e2e, on the path of every group
    # A SIGTERM (CTest, a user) runs the clean-ups that stop our servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BUILD["binary"] = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
