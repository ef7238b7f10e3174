"""Behaviours of the real tovrik-control that no other group reaches, each
on a bare Xvfb under the simulated deepin, read through AT-SPI and its
pixels:

    MissingPkexec  no pkexec on PATH: the failure line in red on screen
    ShiftTab       Shift+Tab moves the keyboard focus backwards
    NoAtBridge     NO_AT_BRIDGE=1: nothing on the accessibility bus, and the
                   window works as ever
    OtherDisplay   a second start on another display shows a window there

    /usr/bin/python3 tests/e2e/test_behaviours.py BINARY [GROUP...]
"""

import os
import sys
import unittest

from Xlib import X
from Xlib.ext import xtest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, CHAINS, ENABLE_CHAIN,  # noqa: E402
                              FAILURE_PREFIX, NOTICE, START_ON, STARTUP_QUERY)

# The window's elements on the accessibility bus: the state line, the
# version line, the two buttons, the red line below them.
RED_LINE = 4
MODULE = "tovrik-control-atk.so"


def mapped_files(w):
    """The files the program has mapped."""
    with open(f"/proc/{w.program.proc.pid}/maps") as f:
        return {line.split()[-1] for line in f if "/" in line}


class MissingPkexec(unittest.TestCase):
    def test_failure_line_in_red(self):
        # PATH as a desktop session's, but without pkexec: the simulated one
        # serves the start-up query and is then taken away. Every other
        # program of /usr/bin stays reachable, so only pkexec is missing.
        sim = harness.SimulatedDeepin("false", "25")
        self.addCleanup(sim.cleanup)
        farm = os.path.join(sim.root, "path")
        os.mkdir(farm)
        for name in os.listdir("/usr/bin"):
            if name != "pkexec":
                os.symlink(os.path.join("/usr/bin", name), os.path.join(farm, name))
        w = WindowUnderTest(self, sim=sim, launcher=("env", f"PATH={sim.bin}:{farm}"))
        w.assert_status(START_ON)
        os.remove(os.path.join(sim.bin, "pkexec"))

        w.click_button(0)
        line = FAILURE_PREFIX + "cannot start pkexec: No such file or directory"
        element = w.accessible()[1][RED_LINE]
        self.assertTrue(wait_until(lambda: w.client.text(element) == line, 10),
                        f"the red line reads {w.client.text(element)!r}")
        self.assertIn("showing", w.client.states(element))
        # On screen: red, below the buttons, as wide as a line of its length
        # is (the window grows for it), and the state line as it was.
        self.assertIsNotNone(w.wait_red(True, 5), "no red line on screen")
        img = w.grab()
        box = img.red_box()
        self.assertGreaterEqual(box[1], w.parts["buttons"][1][2], "red text not below the buttons")
        self.assertGreater(box[2] - box[0], img.width // 2, f"red text too short: {box}")
        w.assert_status(START_ON)
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "something else ran")
        self.assertEqual(w.close(5), 0)
        self.assertEqual(w.program.stdout(), line + "\n")


def press(screen, *names):
    """Presses the keys in order and releases them in reverse: a chord."""
    codes = [screen.keycode(n) for n in names]
    for code in codes:
        xtest.fake_input(screen.d, X.KeyPress, code)
    for code in reversed(codes):
        xtest.fake_input(screen.d, X.KeyRelease, code)
    screen.d.sync()


class ShiftTab(unittest.TestCase):
    # keys pressed after the window took the focus; the focused button then
    # (AT-SPI), which Return taps. With two buttons, a move round either
    # way from one lands on the other: only the first move, from no focus,
    # tells backwards from forwards.
    CASES = [
        ("Tab", [("Tab",)], 0),
        ("Shift+Tab first, to the last", [("Shift_L", "Tab")], 1),
        ("Tab, Shift+Tab round to the last", [("Tab",), ("Shift_L", "Tab")], 1),
        ("Tab, Tab, Shift+Tab back to the first", [("Tab",), ("Tab",), ("Shift_L", "Tab")], 0),
    ]

    def test_focus_moves_back(self):
        for name, chords, focused in self.CASES:
            with self.subTest(name):
                w = WindowUnderTest(self)
                w.screen.focus(w.win)
                buttons = w.accessible()[1][2:4]
                for chord in chords:
                    since = len(w.client.events)
                    press(w.screen, *chord)
                    # Each chord moves the focus: an event, not a time.
                    self.assertIsNotNone(w.client.wait_event(
                        lambda e: e.type == "object:state-changed:focused" and e.detail1 == 1,
                        5, since), f"{'+'.join(chord)} moved no focus")
                states = ["focused" in w.client.states(b) for b in buttons]
                self.assertEqual(states, [i == focused for i in range(2)])
                press(w.screen, "Return")
                self.assertTrue(w.wait_chains(1), "Return ran no chain")
                self.assertEqual(w.chains(), [CHAINS[focused]])
                self.assertEqual(w.close(5), 0)


class NoAtBridge(unittest.TestCase):
    def test_off_the_bus_and_working(self):
        w = WindowUnderTest(self, env={"NO_AT_BRIDGE": "1"}, accessible=False)
        w.click_button(0)
        # A round trip to the program: its chain has run and its notice is
        # up, long after its first frame, where the bridge would start.
        self.assertTrue(w.wait_chains(1), "the tap ran no chain")
        self.assertIsNotNone(w.wait_red(True, 10), "no notice after the change")
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        self.assertNotIn(w.program.proc.pid, w.client.applications(),
                         "on the accessibility bus")
        mapped = {os.path.basename(p) for p in mapped_files(w)}
        self.assertFalse({MODULE, "libatk-bridge-2.0.so.0"} & mapped,
                         "the accessibility module was loaded")
        self.assertEqual(w.close(5), 0)
        self.assertEqual((w.program.stdout(), w.program.stderr()), ("", ""))

    def test_on_the_bus_without_it(self):
        # The same start without the variable: there, and the module in.
        w = WindowUnderTest(self)
        self.assertIn(w.program.proc.pid, w.client.applications())
        mapped = {os.path.basename(p) for p in mapped_files(w)}
        self.assertIn(MODULE, mapped)
        w.click_button(0)
        w.wait_status(CHANGED_OFF)
        self.assertEqual(w.client.text(w.accessible()[1][RED_LINE]), NOTICE)
        self.assertEqual(w.close(5), 0)


class OtherDisplay(unittest.TestCase):
    def test_second_start_on_another_display(self):
        # One window per display: a start on another display is a program
        # of its own there, not a request to the first one.
        w = WindowUnderTest(self)
        second = WindowUnderTest(self, sim=w.sim, bus=None, tag=".other")
        self.assertIsNone(second.program.proc.poll(), "the second start ended")
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY, STARTUP_QUERY], "start-up queries")
        self.assertTrue(w.shown(), "the first window went")
        # Each works on its own: the first one switches, the other closes.
        w.click_button(0)
        w.wait_status(CHANGED_OFF)
        self.assertEqual(second.close(5), 0)
        self.assertEqual((second.program.stdout(), second.program.stderr()), ("", ""))
        self.assertTrue(w.shown(), "the first window went with the other")
        self.assertEqual(w.close(5), 0)


if __name__ == "__main__":
    harness.main()
