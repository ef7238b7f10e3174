"""The real tovrik-control's standard streams: started as some launchers and
service managers start programs, with them closed; and what it says on
stderr when something it would use is not there.

    /usr/bin/python3 tests/e2e/test_streams.py BINARY [unittest arguments]
"""

import os
import shutil
import signal
import sys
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


class StartedWindow(harness.WindowUnderTest):
    """The program on a bare Xvfb with this process's session bus, started
    through `launcher`; `module`: what to put beside a copy of the program
    in place of its accessibility module (None: the program as built).
    `accessible`: whether it is found on the accessibility bus."""

    def __init__(self, test, launcher=(), module=None, accessible=True):
        self.test = test
        self.xvfb = harness.Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.sim = harness.SimulatedDeepin()
        test.addCleanup(self.sim.cleanup)
        self.binary = BINARY
        if module is not None:
            # The program looks for its module beside itself first.
            directory = os.path.join(self.sim.root, "program")
            os.mkdir(directory)
            self.binary = shutil.copy(BINARY, directory)
            with open(os.path.join(directory, "tovrik-control-atk.so"), "wb") as f:
                f.write(module)
        self.screen = harness.Screen(self.xvfb)
        test.addCleanup(self.screen.close)
        self.screen.park_pointer()
        bus, self.client = harness.accessibility()
        self.program = harness.Program(self.binary, self.xvfb, self.sim, env=bus.env,
                                       launcher=launcher)
        test.addCleanup(self.program.stop)
        self.win = self.screen.find_window(proc=self.program.proc)
        test.assertIsNotNone(self.win, "no window titled " + TITLE)
        img = self.screen.settled(self.win)
        test.assertIsNotNone(img, "the window never showed two buttons")
        self.parts = self.layout(img)
        if accessible:
            self.accessible()

    def streams(self):
        """What the program's fds 0-2 are open on."""
        return [os.readlink(f"/proc/{self.program.proc.pid}/fd/{fd}") for fd in range(3)]


class ClosedStreams(unittest.TestCase):
    def test_failing_then_working_switch(self):
        # Started with fds 0-2 closed, the program opens them on /dev/null
        # before anything else could take their places (the X connection,
        # its own pipes). For each switch pkexec, whose stderr is the
        # program's, writes more than a pipe holds to it, and the failure
        # line goes to its stdout: a failed switch, then one that works, each
        # shown.
        w = StartedWindow(self, launcher=["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"])
        self.assertEqual(w.streams(), ["/dev/null"] * 3, "fds 0-2 of the program")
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
        self.assertEqual(w.streams(), ["/dev/null"] * 3, "fds 0-2 of the program")
        self.assertEqual(w.close(5), 0, "exit status")


class Warnings(unittest.TestCase):
    def test_accessibility_module_that_does_not_load(self):
        # A session bus, and beside the program a module file that is no
        # library: the window works without the accessibility bus, and says
        # so once on stderr, with the loader's reason.
        w = StartedWindow(self, module=b"", accessible=False)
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
    # A SIGTERM (CTest, a user) runs the clean-ups that stop our X servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
