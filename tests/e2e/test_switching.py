"""A tap's chain and what the window shows after it: the new state, the
notice for its 5 s, a refusal, a failure line, two changes close together.

    /usr/bin/python3 tests/e2e/test_switching.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import NOTICE_MAX, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (BUTTON_TEXTS, CHANGED_OFF, CHANGED_ON, CHANGED_PREFIX,  # noqa: E402
                              DISABLE_CHAIN, ENABLE_CHAIN, FAILED_126, FAILURE_LINE, NOTICE,
                              RED_TEXTS, START_OFF, START_ON)


class Switching(unittest.TestCase):
    def test_switch(self):
        cases = [
            # start state, button, chain, state line after, mode after,
            # screenshot, the tool's older report shape
            ("false", 0, ENABLE_CHAIN, CHANGED_OFF, "true", "window-switched.png",
             False),
            ("true", 1, DISABLE_CHAIN, CHANGED_ON, "false", None, True),
        ]
        for writable, button, chain, shown, after, shot, old_report in cases:
            with self.subTest(button=BUTTON_TEXTS[button]):
                w = WindowUnderTest(self, writable=writable, old_report=old_report)
                w.assert_status(START_OFF if writable == "true" else START_ON)
                red = w.watch_red()
                w.click_button(button)
                self.assertTrue(w.wait_chains(1), "no chain ran")
                on = red.change(True, 3)
                self.assertIsNotNone(on, "no red notice after the change")
                img = w.screen.settled(w.win)
                self.assertIsNotNone(img, "the window never stood still after the change")
                self.assertEqual(w.chains(), [chain])
                self.assertEqual(w.sim.writable(), after)
                w.assert_status(shown)
                parts = w.layout(img)
                box = img.red_box()
                self.assertGreaterEqual(box[1], parts["buttons"][1][2], "notice not below buttons")
                notice = img.crop(max(0, box[0] - 4), max(0, box[1] - 4),
                                  min(img.width, box[2] + 4), min(img.height, box[3] + 4))
                w.assert_read(harness.read_as(notice, RED_TEXTS), NOTICE, "notice")
                self.assertEqual(w.text(4), NOTICE, "notice")
                self.assertIn(0xFF0000, set(notice.pixels), "notice not opaque red")
                # Text size 30 against the labels' 14.
                label = parts["above"][1]
                ratio = (box[3] - box[1]) / (label[2] - label[1])
                self.assertTrue(1.8 <= ratio <= 2.6, f"notice {box}, label {label}")
                if shot:
                    w.screen.park_pointer()
                    time.sleep(0.3)
                    w.save(shot)
                off = red.change(False, NOTICE_MAX + 1)
                self.assertIsNotNone(off, "the notice never went away")
                w.assert_shown_for_the_notice_time(on, off, "notice")
                w.assert_status(shown)
                # The same button again: same state, no change, no notice.
                before = w.label_area(w.grab())
                w.click_button(button)
                self.assertTrue(w.wait_chains(2), "second tap ran no chain")
                w.wait_chain_ended(2)
                w.assert_no_red_now()
                self.assertEqual(w.label_area(w.grab()), before)
                self.assertEqual(w.chains(), [chain, chain])

    def test_new_state_text_after_a_switch(self):
        # A value the window has no text of its own for, in glyphs it never
        # showed before: shown as it is (no '?' boxes), as a change.
        w = WindowUnderTest(self)
        w.sim.report("维护中")
        w.click_button(0)
        w.wait_status(CHANGED_PREFIX + "维护中")
        self.assertIsNotNone(w.wait_red(True, 2), "no notice after the change")

    def test_refused_on_tap(self):
        w = WindowUnderTest(self)
        w.sim.refuse()
        img = w.grab()
        before = w.label_area(img)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1), "no chain ran")
        # Printed once the window has taken in the refusal: no red from then on.
        self.assertTrue(wait_until(lambda: FAILED_126 in w.program.stdout().splitlines(), 5),
                        f"no failure line on stdout: {w.program.stdout()!r}")
        w.assert_no_red_now()
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        self.assertEqual(w.sim.writable(), "false")
        self.assertEqual(w.label_area(w.grab()), before, "the window changed")
        self.assertEqual(w.close(5), 0)
        self.assertIn(FAILED_126, w.program.stdout().splitlines())

    def test_failed_chain_shows_its_failure_line(self):
        # The switch command fails (exit 1) and nothing is reported: the red
        # line says what failed, for as long as the restart notice would.
        w = WindowUnderTest(self)
        w.sim.fail("enable")
        before = w.label_area(w.grab())
        red = w.watch_red()
        w.click_button(0)
        on = red.change(True, 3)
        self.assertIsNotNone(on, "no failure line shown")
        img = w.grab()
        self.assertTrue(w.layout(img)["below"], "no line below the buttons")
        self.assertEqual(w.text(4), FAILURE_LINE, "red line")
        w.assert_read(w.read_red_line(img, RED_TEXTS), FAILURE_LINE, "red line")
        off = red.change(False, NOTICE_MAX + 1)
        self.assertIsNotNone(off, "the failure line never went away")
        w.assert_shown_for_the_notice_time(on, off, "failure line")
        self.assertEqual(w.label_area(w.grab()), before, "the state line changed")
        self.assertEqual(w.close(5), 0)
        self.assertIn(FAILURE_LINE, w.program.stdout().splitlines())

    def test_two_changes_3_s_apart(self):
        w = WindowUnderTest(self)
        red = w.watch_red()
        w.click_button(0)
        on = red.change(True, 3)
        self.assertIsNotNone(on, "no notice after the first change")
        time.sleep(max(0, on[1] + 3 - time.monotonic()))
        w.click_button(1)
        self.assertTrue(w.wait_chains(2), "second chain did not run")
        off = red.change(False, NOTICE_MAX + 1)
        self.assertIsNotNone(off, "the notice never went away")
        w.assert_shown_for_the_notice_time(on, off, "notice after the first change")
        w.wait_status(CHANGED_ON, 2)
        self.assertEqual(w.chains(), [ENABLE_CHAIN, DISABLE_CHAIN])


if __name__ == "__main__":
    harness.main()
