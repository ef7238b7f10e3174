"""Input while a chain runs and while idle: taps, double taps, keys typed
ahead, the busy look, closes.

    /usr/bin/python3 tests/e2e/test_input.py BINARY [unittest arguments]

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
from harness import WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, CHANGED_ON, DISABLE_CHAIN, DISABLED_FACE,  # noqa: E402
                              ENABLE_CHAIN, FACE, START_ON)


class Input(unittest.TestCase):
    def test_input_during_a_chain(self):
        w = WindowUnderTest(self)
        self.assertIn("_NET_WM_PING", w.screen.protocols(w.win))
        self.assertIn("WM_DELETE_WINDOW", w.screen.protocols(w.win))
        # A double-click while authentication takes a second: one chain.
        w.sim.delay(1)
        w.click_button(0, count=2)
        w.wait_status(CHANGED_OFF, 5)
        w.wait_chain_ended(1)
        self.assert_no_chain_begun(w)
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        # A chain held in its authentication: meanwhile the window answers
        # pings, repaints when uncovered and ignores clicks and keys.
        w.sim.delay(None)
        w.sim.hold()
        ran = w.sim.journal()
        before = w.label_area(w.seen())
        w.click_button(1)
        self.assertTrue(w.wait_chains(2, 5))
        time.sleep(0.5)
        # However long it takes, the answer comes while the chain is held.
        w.ping(5)
        self.assert_repainted_when_uncovered(w, before)
        w.click_button(0)
        w.click_button(1)
        w.screen.focus(w.win)
        for key in ("space", "Return", "Up", "space"):
            w.screen.key(key)
        # The answer to a ping sent after the input tells that the window
        # has taken all of it, while the chain still waited.
        w.ping(5)
        self.assertEqual(w.sim.journal(), ran, "the chain went on while held")
        w.sim.hold(False)
        w.wait_status(CHANGED_ON, 5)
        w.wait_chain_ended(2)
        self.assert_no_chain_begun(w)
        self.assertEqual(w.chains(), [ENABLE_CHAIN, DISABLE_CHAIN])

    def assert_no_chain_begun(self, w):
        """Once the window has taken in all input sent so far (a ping's
        round trip), no chain runs: a tap it took would have begun one."""
        w.ping()
        self.assertTrue(w.idle(), "a chain began after the input")

    def assert_repainted_when_uncovered(self, w, before):
        """Another window over this one for a moment, then taken away: the
        screen, not the window's own pixels (which Xvfb keeps for a grab
        whether it repaints or not), shows the lines again, `before`."""
        lid = w.screen.lay_over(w.win)
        try:
            self.assertTrue(wait_until(lambda: w.label_area(w.seen()) != before, 2),
                            "the cover never showed")
            time.sleep(0.3)
        finally:
            lid.destroy()
            w.screen.d.sync()
        self.assertTrue(wait_until(lambda: w.label_area(w.seen()) == before, 5),
                        "not repainted when uncovered")

    def test_busy_while_a_chain_runs(self):
        # A chain held in its authentication: both buttons drawn disabled, a
        # turning spinner on the tapped one, the busy pointer; afterwards all
        # back, and idle again.
        w = WindowUnderTest(self)
        rest = w.grab()
        faces = w.button_colours(rest)
        self.assertEqual(faces, [FACE] * 2, "button faces at rest")
        w.screen.pointer_to(w.win, 5, 5)
        time.sleep(0.3)
        idle_pointer = w.screen.cursor_image()
        w.sim.hold()
        w.click_button(1)
        self.assertTrue(w.wait_chains(1, 5), "no chain ran")
        w.screen.pointer_to(w.win, 5, 5)
        self.assertIsNotNone(wait_until(lambda: w.screen.cursor_image() != idle_pointer, 3),
                             "the pointer is not the busy one")
        shots = []
        for _ in range(3):
            shots.append(w.grab())
            time.sleep(0.5)
        w.save("window-busy.png", shots[0])
        _, y0, y1, _ = w.parts["buttons"][1]
        spinner = [img.crop(0, y0, img.width // 3, y1).pixels for img in shots]
        self.assertGreaterEqual(len(set(map(tuple, spinner))), 2, "the spinner does not turn")
        for img in shots:
            self.assertEqual(w.layout(img)["buttons"][0][3], w.layout(img)["buttons"][1][3],
                             "the buttons differ while busy")
            self.assertEqual(w.button_colours(img), [DISABLED_FACE] * 2,
                             "buttons not drawn in the disabled face")
        w.sim.hold(False)
        w.wait_status(START_ON, 5)
        self.assertIsNotNone(wait_until(lambda: w.button_colours(w.grab()) == faces, 3),
                             "buttons not enabled again")
        self.assertIsNotNone(wait_until(lambda: w.screen.cursor_image() == idle_pointer, 2),
                             "the busy pointer stayed")
        time.sleep(1)
        ticks = harness.cpu_ticks(w.program.proc.pid)
        time.sleep(3)
        self.assertEqual(harness.cpu_ticks(w.program.proc.pid) - ticks, 0, "busy after the chain")

    def test_same_button_again(self):
        # The same button tapped once more, after the pointer has left the
        # window and come back to the very spot of the last tap: by a quick
        # tap, by a slow one, and by the keyboard. Each tap runs its chain.
        w = WindowUnderTest(self)
        chains = 0
        for how in ("quick", "quick", "slow", "slow", "keys", "keys"):
            with self.subTest(how):
                if how == "keys":
                    # The first arrow shows the focus on the first button;
                    # it stays there for the second Space.
                    w.screen.focus(w.win)
                    if chains == 4:
                        w.screen.key("Down")
                    w.screen.key("space")
                else:
                    w.screen.park_pointer()
                    time.sleep(0.2)
                    w.click_button(0, hold=0.15 if how == "slow" else 0.03)
                chains += 1
                self.assertTrue(w.wait_chains(chains, 5), f"a {how} tap ran no chain")
                w.wait_status(CHANGED_OFF, 5)
                # Idle again before the next tap: a tap on a busy window is
                # rightly ignored, and on a loaded machine the window takes in
                # the chain's end well after the tool's last line.
                w.wait_chain_ended(chains, 10)
        self.assertEqual(w.chains(), [ENABLE_CHAIN] * chains)

    def test_keyboard_only(self):
        w = WindowUnderTest(self)
        w.screen.focus(w.win)
        rest = w.button_colours(w.grab())
        self.assertEqual(rest[0], rest[1])
        chains = {0: ENABLE_CHAIN, 1: DISABLE_CHAIN}
        ran = []
        # An arrow key puts the focus on a button (drawn highlighted), the
        # other arrow moves it to the other button; Space taps the one shown.
        w.screen.key("Down")
        focused = self.focused(w, rest)
        for move in ("Up" if focused == 1 else "Down", None):
            w.screen.key("space")
            ran.append(chains[focused])
            self.assertTrue(w.wait_chains(len(ran)), "Space ran no chain")
            # Keys are dropped while the chain runs: the next one once it ended.
            w.wait_chain_ended(len(ran))
            self.assertEqual(w.chains(), ran)
            if move:
                w.screen.key(move)
                now = self.focused(w, rest)
                self.assertNotEqual(now, focused, f"{move} did not move the focus")
                focused = now
        self.assertEqual(sorted(ran), sorted([ENABLE_CHAIN, DISABLE_CHAIN]))

    def test_keys_typed_ahead(self):
        # Keys that reach the window between two of its frames act in the
        # order typed: a move of the focus before Enter or Space moves what
        # they tap, and a second move goes on from the first (Down from the
        # first button to the second, Tab round to the first again).
        w = WindowUnderTest(self)
        w.screen.focus(w.win)
        ran = []
        for keys, chain in ((("Tab", "Return"), ENABLE_CHAIN),
                            (("Tab", "space"), DISABLE_CHAIN),
                            (("Up", "Return"), ENABLE_CHAIN),
                            (("Down", "Tab", "KP_Enter"), ENABLE_CHAIN)):
            with self.subTest(keys=keys):
                w.screen.type_ahead(*keys)
                ran.append(chain)
                self.assertTrue(w.wait_chains(len(ran)), f"{' '.join(keys)} ran no chain")
                w.wait_chain_ended(len(ran))
                self.assertEqual(w.chains(), ran)

    def focused(self, w, rest):
        """The one button drawn otherwise than at rest."""
        def one():
            changed = [i for i, c in enumerate(w.button_colours(w.grab())) if c != rest[i]]
            return changed if len(changed) == 1 else None
        changed = wait_until(one, 2)
        self.assertIsNotNone(changed, "no single button shows the keyboard focus")
        return changed[0]

    def test_a_passing_pointer_draws_nothing(self):
        # The pointer moving over what shows no hover (the margins, the lines
        # of text, the empty part below the buttons) draws no frame; onto a
        # button the hover shows at once, within it nothing more is drawn,
        # and off it the hover ends at once. Frames are the window's DAMAGE;
        # two pings answered after the moves tell that the window has taken
        # them and drawn whatever they asked for.
        w = WindowUnderTest(self)
        frames = Frames(self, w)
        rest = w.button_colours(w.grab())
        _, _, width, height = w.screen.geometry(w.win)
        (_, top0, bottom0, _), (_, top1, bottom1, _) = w.parts["buttons"]
        self.assertGreater(height - bottom1, 24, "no empty part below the buttons")
        w.screen.watch_root()

        def moved(points):
            for x, y in points:
                w.screen.pointer_to(w.win, x, y)
            for stamp in (1001, 1002):
                w.screen.ping(w.win, stamp)
                self.assertIsNotNone(w.screen.ping_reply(stamp, 5), "no answer to a ping")
            return frames.take()

        def hovered():
            return w.button_colours(w.grab()) != rest

        frames.take()
        empty = [(x, bottom1 + 12 + (x // 5) % 8) for x in range(4, width - 4, 9)]
        labels = [(x, top0 // 2) for x in range(width - 4, 4, -11)]
        gap = [(6, y) for y in range(2, height - 2, 5)] + [(width // 2, (bottom0 + top1) // 2)]
        for where, points in (("below the buttons", empty), ("over the lines of text", labels),
                              ("in the margin and between the buttons", gap)):
            self.assertEqual(moved(points), 0, f"frames drawn for a pointer moving {where}")
        self.assertFalse(hovered(), "a hover with the pointer over nothing")
        middle = (top0 + bottom0) // 2
        w.screen.pointer_to(w.win, width // 2, middle)
        self.assertTrue(wait_until(hovered, 1, 0.02), "no hover on the button")
        moved([])
        self.assertEqual(moved([(x, middle + x % 3) for x in range(20, width - 20, 7)]), 0,
                         "frames drawn for a pointer moving within a hovered button")
        self.assertTrue(hovered(), "the hover ended within the button")
        w.screen.pointer_to(w.win, width // 2, height - 8)
        self.assertTrue(wait_until(lambda: not hovered(), 1, 0.02), "the hover stayed")

    def test_close_after_a_change(self):
        w = WindowUnderTest(self)
        w.click_button(0)
        self.assertIsNotNone(w.wait_red(True, 3), "no notice after the change")
        time.sleep(1.0)
        closed = time.monotonic()
        rc = w.close(2.0)
        self.assertIsNotNone(rc, "still running 2 s after WM_DELETE_WINDOW")
        self.assertEqual(rc, 0)
        self.assertLess(time.monotonic() - closed, 2.0)
        self.assertEqual(os.listdir(w.program.cwd), [], "files left behind")

    def test_close_during_a_chain(self):
        # Closed while the action waits for its chain: a clean exit with 0.
        w = WindowUnderTest(self)
        w.sim.delay(2)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 5))
        time.sleep(0.3)
        rc = w.close(5)
        self.assertEqual(rc, 0)


class Frames:
    """The frames drawn into a window: its DAMAGE, on a connection of its
    own, which the test's other requests leave alone."""

    def __init__(self, test, w):
        from Xlib import display as xdisplay
        from Xlib.ext import damage
        self.d = xdisplay.Display(w.xvfb.name)
        test.addCleanup(self.d.close)
        self.d.damage_query_version()
        self.notify = self.d.query_extension("DAMAGE").first_event + damage.DamageNotifyCode
        win = self.d.create_resource_object("window", w.win.id)
        win.damage_create(damage.DamageReportNonEmpty)
        self.d.sync()

    def take(self):
        """How many times the window was drawn into since the last call
        (frames drawn before it was read count once)."""
        self.d.sync()
        count = 0
        while self.d.pending_events():
            event = self.d.next_event()
            if event.type == self.notify:
                self.d.damage_subtract(event.damage)
                self.d.sync()
                count += 1
        return count


if __name__ == "__main__":
    harness.main()
