"""The real tovrik-control started as some launchers and service managers
start programs: with its standard streams closed.

    /usr/bin/python3 tests/e2e/test_streams.py BINARY [unittest arguments]
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import results  # noqa: E402
from harness import TITLE, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, ENABLE_CHAIN, FAILURE_LINE, NOTICE,  # noqa: E402
                              START_ON, STATUS_ENDED)

BINARY = None

# More than a pipe holds (64 KiB): were pkexec's stderr a pipe of the
# program's that it does not read, pkexec would wait there for ever.
CHATTER = 256 * 1024


class ClosedStreamsWindow(harness.WindowUnderTest):
    """The program on a bare Xvfb and this process's accessibility bus,
    started through a shell that closes its fds 0-2 (`<&- >&- 2>&-`)."""

    def __init__(self, test):
        self.test = test
        self.binary = BINARY
        self.xvfb = harness.Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.sim = harness.SimulatedDeepin()
        test.addCleanup(self.sim.cleanup)
        self.screen = harness.Screen(self.xvfb)
        test.addCleanup(self.screen.close)
        self.screen.park_pointer()
        bus, self.client = harness.accessibility()
        self.program = harness.Program(
            BINARY, self.xvfb, self.sim, env=bus.env,
            launcher=["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"])
        test.addCleanup(self.program.stop)
        self.win = self.screen.find_window(proc=self.program.proc)
        test.assertIsNotNone(self.win, "no window titled " + TITLE)
        img = self.screen.settled(self.win)
        test.assertIsNotNone(img, "the window never showed two buttons")
        self.parts = self.layout(img)
        self.accessible()

    def streams(self):
        """What the program's fds 0-2 are open on."""
        return [os.readlink(f"/proc/{self.program.proc.pid}/fd/{fd}") for fd in range(3)]


class ClosedStreams(unittest.TestCase):
    def test_failing_then_working_switch(self):
        # Started with fds 0-2 closed, the program opens them on /dev/null
        # before anything else could take their places (the X connection,
        # its own pipes). pkexec, whose stderr is the program's, writes more
        # than a pipe holds to it on every call, and the failure line goes to
        # its stdout: a failed switch, then one that works, each shown.
        w = ClosedStreamsWindow(self)
        self.assertEqual(w.streams(), ["/dev/null"] * 3, "fds 0-2 of the program")
        w.assert_status(START_ON)
        w.sim.chatter(CHATTER)
        w.sim.fail("enable")
        clicked = time.monotonic()
        w.click_button(0)
        self.assertIsNotNone(w.red_change(True, 5, clicked), "the failure was never shown")
        self.assertEqual(w.text(4), FAILURE_LINE, "red line")
        w.assert_status(START_ON)
        self.assertTrue(wait_until(w.idle, 5), "still busy after the failed switch")
        w.sim.fail("enable", False)
        w.click_button(0)
        w.wait_status(CHANGED_OFF, 5)
        if not wait_until(lambda: w.text(4) == NOTICE, 5):
            self.fail(f"the notice never came; the red line is {w.text(4)!r}")
        self.assertTrue(wait_until(w.idle, 5), "still busy after the switch")
        self.assertEqual(w.chains(), [ENABLE_CHAIN] * 2)
        self.assertEqual(w.sim.journal().count(STATUS_ENDED), 2, "status queries that ended")
        self.assertEqual(w.streams(), ["/dev/null"] * 3, "fds 0-2 of the program")
        self.assertEqual(w.close(5), 0, "exit status")


if __name__ == "__main__":
    # A SIGTERM (CTest, a user) runs the clean-ups that stop our X servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
