"""Starts beside a running window: a second start hands over and ends, the
help and the version, and the cases run on both desktops.

    /usr/bin/python3 tests/e2e/test_launch.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import both_desktops  # noqa: E402
import harness  # noqa: E402
from harness import SCREEN_H, SCREEN_W, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import ENABLE_CHAIN, STARTUP_QUERY, USAGE  # noqa: E402
from Xlib import X, Xatom  # noqa: E402


class Launch(both_desktops.ClosedDuringAChain, unittest.TestCase):
    def window(self):
        return WindowUnderTest(self)

    def assert_placed(self, w):
        # No manager, no frame: the window itself in the screen's centre.
        x, y, width, height = w.screen.geometry(w.win)
        self.assertLessEqual(abs(x - (SCREEN_W - width) // 2), 2, f"x={x}")
        self.assertLessEqual(abs(y - (SCREEN_H - height) // 2), 2, f"y={y}")

    def start_again(self, w, args=()):
        """Starts the program once more on the same display; its exit status
        and how long it ran."""
        started = time.monotonic()
        again = w.start_another(args)
        took = time.monotonic() - started
        self.assertEqual((again.stdout(), again.stderr()), ("", ""), "second start's output")
        return again.rc, took

    def assert_raised_by_second_start(self, w):
        """Covers the window and takes the focus away, starts the program
        again, and checks that it ended at once, quietly and without a window
        while the first window came to the front with the focus."""
        screen = w.screen
        lid = screen.lay_over(w.win)
        self.addCleanup(lid.destroy)
        lid.set_input_focus(X.RevertToParent, X.CurrentTime)
        screen.events()
        rc, took = self.start_again(w)
        self.assertEqual(rc, 0, "exit status of the second start")
        # Well under a second on an idle machine; the bound is for a start
        # that waits on something, and holds with both cores busy.
        self.assertLess(took, 3.0, "the second start took too long to end")
        self.assertFalse([e for e in screen.events() if e.type == X.MapNotify],
                         "the second start showed a window")

        def raised():
            order = screen.stacking()
            return (order.index(w.win.id) > order.index(lid.id)
                    and screen.input_focus() == w.win.id)
        self.assertTrue(wait_until(raised, 3), "first window not raised and focused")
        return lid

    def test_second_start(self):
        # A second start on the display brings the first window to the front
        # and ends, without pkexec and without a window of its own; also
        # while the first runs a chain.
        w = WindowUnderTest(self)
        screen = w.screen
        screen.watch_root()
        self.assert_raised_by_second_start(w)
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "the second start ran pkexec")
        # Held in its authentication, so that the chain still runs however
        # slowly a loaded machine lets the second start come.
        w.sim.hold()
        self.addCleanup(w.sim.hold, False)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 5), "no chain ran")
        lid = self.assert_raised_by_second_start(w)
        self.assertEqual(w.sim.journal()[2:], [], "the chain ended before the second start")
        self.assertEqual(w.chains(), [ENABLE_CHAIN], "the second start ran pkexec")
        w.sim.hold(False)
        w.wait_chain_ended(1, 10)

        # Under a window manager the window is activated through it: an EWMH
        # _NET_ACTIVE_WINDOW from an application (source 1) with a time stamp.
        atom = screen.atom
        for owner in (screen.root, lid):
            owner.change_property(atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW,
                                  32, [lid.id])
        screen.root.change_property(atom("_NET_SUPPORTED"), Xatom.ATOM, 32,
                                    [atom("_NET_ACTIVE_WINDOW")])
        screen.events()
        rc, _ = self.start_again(w)
        self.assertEqual(rc, 0)
        # The second start ends once it has asked; the first answers on its
        # next turn, which a loaded machine may delay.
        requests = []

        def asked():
            requests.extend(e.data[1][:2] for e in screen.events()
                            if e.type == X.ClientMessage and e.window.id == w.win.id
                            and e.client_type == atom("_NET_ACTIVE_WINDOW"))
            return requests
        wait_until(asked, 5)
        # A second request would come before the answer to a later ping.
        w.ping()
        asked()
        self.assertEqual(len(requests), 1, "_NET_ACTIVE_WINDOW requests")
        self.assertEqual(requests[0][0], 1, "source indication")
        self.assertNotEqual(requests[0][1], 0, "no time stamp")

        # The claim ends with the first instance, however it ends; an
        # unknown argument changes nothing.
        w.program.stop()
        screen.root.delete_property(atom("_NET_SUPPORTING_WM_CHECK"))
        screen.root.delete_property(atom("_NET_SUPPORTED"))
        third = harness.Program(harness.binary(), w.xvfb, w.sim, args=["--frobnicate"])
        self.addCleanup(third.stop)
        self.assertIsNotNone(screen.find_window(proc=third.proc), "no window after a restart")
        self.assertEqual(w.sim.calls()[-1], STARTUP_QUERY)
        self.assertEqual(len(w.sim.calls()), 3)

    def test_help_and_version(self):
        # Without a display, and before anything else: no pkexec.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(tovrik-control VERSION ([0-9.]+)", f.read()).group(1)
        cases = [(["--help"], USAGE + "\n"),
                 (["--version"], f"tovrik-control {version}\n"),
                 (["-x", "--version", "--help"], f"tovrik-control {version}\n")]
        for args, begins in cases:
            with self.subTest(args=args):
                sim = harness.SimulatedDeepin()
                self.addCleanup(sim.cleanup)
                program = harness.Program(harness.binary(), None, sim, args=args)
                self.addCleanup(program.stop)
                self.assertEqual(program.wait(10), 0, f"stderr: {program.stderr()}")
                out = program.stdout()
                self.assertTrue(out.startswith(begins), f"stdout: {out!r}")
                if args == ["--help"]:
                    self.assertIn("  --version  ", out)
                else:
                    self.assertEqual(out, begins)
                self.assertEqual(program.stderr(), "")
                self.assertEqual(sim.calls(), [])


if __name__ == "__main__":
    harness.main()
