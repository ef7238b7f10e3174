"""The real tovrik-control's standard streams: started as some launchers and
service managers start programs, with them closed; and what it says on
stderr when something it would use is not there.

    /usr/bin/python3 tests/e2e/test_streams.py BINARY [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, ENABLE_CHAIN, FAILURE_LINE, NOTICE,  # noqa: E402
                              START_ON, STATUS_ENDED)

# More than a pipe holds (64 KiB): were pkexec's stderr a pipe of the
# program's that it does not read, pkexec would wait there for ever.
CHATTER = 256 * 1024


def streams(w):
    """What the program's fds 0-2 are open on."""
    return [os.readlink(f"/proc/{w.program.proc.pid}/fd/{fd}") for fd in range(3)]


class ClosedStreams(unittest.TestCase):
    def test_failing_then_working_switch(self):
        # Started with fds 0-2 closed, the program opens them on /dev/null
        # before anything else could take their places (the X connection,
        # its own pipes). For each switch pkexec, whose stderr is the
        # program's, writes more than a pipe holds to it, and the failure
        # line goes to its stdout: a failed switch, then one that works, each
        # shown.
        w = WindowUnderTest(self, launcher=["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"])
        self.assertEqual(streams(w), ["/dev/null"] * 3, "fds 0-2 of the program")
        w.assert_status(START_ON)
        w.sim.chatter(CHATTER)
        w.sim.fail("enable")
        # An authentication that takes longer than ImGui's double-click time
        # (0.3 s): the next tap, after the failure is shown, is a tap of its
        # own, not the second half of a double-click, which is dropped.
        w.sim.delay(0.6)
        w.click_button(0)
        self.assertIsNotNone(w.wait_red(True, 5), "the failure was never shown")
        self.assertEqual(w.text(4), FAILURE_LINE, "red line")
        w.assert_status(START_ON)
        self.assertTrue(wait_until(w.idle, 5), "still busy after the failed switch")
        w.sim.fail("enable", False)
        w.sim.delay(None)
        w.click_button(0)
        w.wait_status(CHANGED_OFF, 5)
        if not wait_until(lambda: w.text(4) == NOTICE, 5):
            self.fail(f"the notice never came; the red line is {w.text(4)!r}")
        self.assertTrue(wait_until(w.idle, 5), "still busy after the switch")
        self.assertEqual(w.chains(), [ENABLE_CHAIN] * 2)
        self.assertEqual(w.sim.journal().count(STATUS_ENDED), 2, "status queries that ended")
        self.assertEqual(streams(w), ["/dev/null"] * 3, "fds 0-2 of the program")
        self.assertEqual(w.close(5), 0, "exit status")


class Warnings(unittest.TestCase):
    def test_accessibility_module_that_does_not_load(self):
        # A session bus, and beside the program a module file that is no
        # library: the window works without the accessibility bus, and says
        # so once on stderr, with the loader's reason.
        w = WindowUnderTest(self, module=b"", accessible=False)
        module = os.path.join(os.path.dirname(w.binary), "tovrik-control-atk.so")
        said = ("tovrik-control: warning: cannot load the accessibility module: "
                f"{module}: file too short; screen readers cannot read the window")
        self.assertTrue(wait_until(w.program.stderr, 10), "nothing said on stderr")
        w.click_button(0)
        self.assertTrue(w.wait_chains(1), "the click ran no chain")
        self.assertTrue(wait_until(lambda: w.grab().has_red(), 5), "no notice after the switch")
        self.assertEqual(w.close(5), 0, "exit status")
        self.assertEqual(w.program.stderr().splitlines(), [said])
        self.assertEqual(w.program.stdout(), "")


if __name__ == "__main__":
    harness.main()
