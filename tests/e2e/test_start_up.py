"""The window's start: what it shows first and where, the version gate, the
scale, and a start without a display, without OpenGL or with a slow query.

    /usr/bin/python3 tests/e2e/test_start_up.py BINARY [unittest arguments]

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
from harness import SCREEN_H, SCREEN_W, TITLE, Bare, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (DISABLED_FACE, FACE, CHANGED_OFF, START_OFF, START_ON, START_UNKNOWN,  # noqa: E402
                              STARTUP_QUERY, STATUS_TEXTS, VERSION_24, VERSION_25,
                              VERSION_TEXTS, VERSION_UNKNOWN)
from Xlib import X  # noqa: E402


class StartUp(unittest.TestCase):
    def test_version_25_state_on(self):
        w = WindowUnderTest(self)
        img = w.grab()
        self.assertEqual(w.screen.title_of(w.win), TITLE)
        x, y, width, height = w.screen.geometry(w.win)
        self.assertEqual((width, height), (450, 450))
        self.assertEqual(w.button_colours(img), [FACE] * 2, "button faces")
        self.assert_resizable(w)
        self.assertLessEqual(abs(x - (SCREEN_W - width) // 2), 2, f"x={x}")
        self.assertLessEqual(abs(y - (SCREEN_H - height) // 2), 2, f"y={y}")
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY])
        # Drawn (OCR), and exactly these bytes (AT-SPI).
        w.assert_reads(img, 0, STATUS_TEXTS, START_ON, "state line")
        w.assert_reads(img, 1, VERSION_TEXTS, VERSION_25, "version line")
        w.assert_button_texts(img)
        w.assert_status(START_ON)
        w.assert_version(VERSION_25)
        parts = w.layout(img)
        self.assertEqual(len(parts["above"]), 2, f"lines above the buttons: {parts}")
        self.assertEqual(parts["below"], [], "something shows below the buttons")
        self.assertFalse(img.has_red())
        self.assert_icon(w.screen.icons(w.win))
        w.save("window-start.png", img)

    def assert_resizable(self, w):
        """Resizable: no maximum size at or below its own in either
        direction, and a larger size given to it (as a manager does) drawn
        whole, then 450×450 again."""
        hints = w.win.get_wm_normal_hints()
        self.assertIsNotNone(hints, "no WM_NORMAL_HINTS")
        if hints.flags & 32:  # PMaxSize
            self.assertGreater(hints.max_width, 450, f"not resizable: {hints}")
            self.assertGreater(hints.max_height, 450, f"not resizable: {hints}")
        for size in ((640, 520), (450, 450)):
            w.win.configure(width=size[0], height=size[1])
            w.screen.d.sync()

            def drawn():
                img = w.grab()
                buttons = [b for b in img.layout() if b[0] == "button"]
                return (img.width, img.height) == size and len(buttons) == 2
            self.assertTrue(wait_until(drawn, 5), f"not drawn whole at {size}")

    def assert_icon(self, icons):
        sizes = [16, 24, 32, 48, 64, 128]
        self.assertEqual(sorted(icons), [(s, s) for s in sizes], "_NET_WM_ICON sizes")
        for s in sizes:
            argb = icons[(s, s)]

            def at(x, y):
                return argb[(y * s) // 128 * s + (x * s) // 128]
            # The blue rounded tile with the white switch, at each size.
            self.assertEqual(at(0, 0) >> 24, 0, f"{s}: corner not transparent")
            tile = at(14, 64)
            self.assertEqual(tile >> 24, 0xFF, f"{s}: tile {tile:08x}")
            self.assertGreater(tile & 0xFF, ((tile >> 16) & 0xFF) + 100, f"{s}: tile {tile:08x}")
            self.assertEqual(at(48, 64), 0xFFFFFFFF, f"{s}: switch {at(48, 64):08x}")

    def test_first_paint_is_the_window_as_it_stays(self):
        # The first frame after the mapping already shows the queried state,
        # and without input nothing is drawn after it: every frame that the
        # window's X drawable receives is counted (DAMAGE), from its creation.
        # With an authentication of 1 s the unseen frames are drawn while
        # start-up waits, before the content exists.
        for delay in (None, 1):
            with self.subTest(authentication=delay):
                self.first_paint_stays(delay)

    def first_paint_stays(self, delay):
        from Xlib.ext import damage
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin(writable="true")
        self.addCleanup(sim.cleanup)
        sim.delay(delay)
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        d = screen.d
        d.damage_query_version()
        # GLFW's input-only helper windows take no damage object.
        d.set_error_handler(lambda *args: None)
        damage_notify = d.query_extension("DAMAGE").first_event + damage.DamageNotifyCode
        screen.park_pointer()
        screen.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        program = harness.Program(harness.binary(), xvfb, sim)
        self.addCleanup(program.stop)
        win, first, frames, last = None, None, 0, time.monotonic()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (first is None or time.monotonic() - last < 2):
            if not d.pending_events():
                time.sleep(0.01)
                continue
            event = d.next_event()
            if event.type == X.CreateNotify:
                event.window.damage_create(damage.DamageReportNonEmpty)
            elif event.type == X.MapNotify and win is None:
                if screen.title_of(event.window) == TITLE:
                    win = event.window
            elif event.type == damage_notify:
                d.damage_subtract(event.damage)
                d.sync()
                if win is not None and event.drawable.id == win.id:
                    frames += 1
                    last = time.monotonic()
                    if first is None:
                        first = screen.grab(win)
        self.assertIsNotNone(first, "the window was never painted")
        self.assertEqual(frames, 1, "frames drawn without input, the first paint included")
        self.assertEqual(first.pixels, screen.grab(win).pixels, "the first paint is not the window")
        reader = WindowUnderTest.__new__(WindowUnderTest)
        reader.test = self
        reader.assert_reads(first, 0, STATUS_TEXTS, START_OFF, "first paint's state line")

    def test_state_texts_at_start(self):
        for writable, shown in [("true", START_OFF), ("TRUE", START_UNKNOWN)]:
            with self.subTest(writable=writable):
                w = WindowUnderTest(self, writable=writable)
                w.assert_status(shown)

    def test_refused_at_start_up(self):
        w = WindowUnderTest(self, refuse=True)
        w.assert_status(START_UNKNOWN)
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY])
        # The failed query leaves no known state: a turn-off is a change.
        w.sim.refuse(False)
        w.click_button(0)
        w.wait_status(CHANGED_OFF)
        self.assertIsNotNone(w.wait_red(True, 2), "no notice after the change")

    def test_version_gate_closed(self):
        cases = [("24", None, VERSION_24, "window-gated.png"),
                 (None, harness.release_text(None), VERSION_UNKNOWN, None)]
        for version, release, shown, shot in cases:
            with self.subTest(version=version):
                w = WindowUnderTest(self, version=version or "25", release=release)
                img = w.grab()
                w.assert_version(shown)
                w.assert_status(START_ON)
                self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "state not queried")
                greyed = w.button_colours(img)
                self.assertEqual(greyed, [DISABLED_FACE] * 2,
                                 "buttons not drawn in the disabled face: "
                                 + ", ".join(f"#{c:06x}" for c in greyed))
                if shot:
                    w.save(shot, img)
                before = w.label_area(img)
                w.screen.watch_root()
                w.click_button(0)
                w.click_button(1)
                # Once it answers a ping sent after them, the window has
                # taken in both taps: a chain would have begun by then.
                w.ping()
                frame, _ = w.accessible()
                self.assertNotIn("busy", w.client.states(frame), "a greyed button ran a chain")
                w.screen.park_pointer()
                self.assertEqual(w.chains(), [], "a greyed button ran a chain")
                after = w.grab()
                self.assertEqual(w.label_area(after), before)
                self.assertEqual(w.button_colours(after), greyed)
                self.assertFalse(after.has_red())

    def test_scale_2(self):
        # The same window at scale 1, for its text's height.
        one = WindowUnderTest(self)
        band = one.parts["above"][1]
        base = band[2] - band[1]
        w = WindowUnderTest(self, desktop=Bare(dpi=192))
        x, y, width, height = w.screen.geometry(w.win)
        self.assertEqual((width, height), (900, 900))
        self.assertLessEqual(abs(x - (SCREEN_W - width) // 2), 2, f"x={x}")
        self.assertLessEqual(abs(y - (SCREEN_H - height) // 2), 2, f"y={y}")
        img = w.grab()
        band = w.layout(img)["above"][1]
        ratio = (band[2] - band[1]) / base
        self.assertTrue(1.7 <= ratio <= 2.3, f"text height {band[2] - band[1]} vs {base}")
        w.assert_reads(img, 0, STATUS_TEXTS, START_ON, "state line")
        w.assert_reads(img, 1, VERSION_TEXTS, VERSION_25, "version line")

    def test_no_display(self):
        sim = harness.SimulatedDeepin()
        self.addCleanup(sim.cleanup)
        program = harness.Program(harness.binary(), None, sim)
        self.addCleanup(program.stop)
        rc = program.wait(10)
        self.assertIsNotNone(rc, "still running without a display")
        self.assertGreater(rc, 0, f"exit status {rc} (negative: killed by a signal)")
        err = [line for line in program.stderr().splitlines() if line.strip()]
        self.assertTrue(err, "nothing on stderr")
        self.assertLessEqual(len(err), 2, f"stderr: {err}")
        self.assertIn("display", err[-1].lower(), f"stderr: {err}")
        self.assertEqual(os.listdir(program.cwd), [], "a core dump or other file left")
        self.assertEqual(sim.calls(), [], "ran pkexec without a window to show")

    def test_no_opengl(self):
        # The display opens but has no GLX, so the window fails after the
        # state query has started. The query, still waiting for the user's
        # authentication, is withdrawn rather than answered or left behind:
        # the program exits 1 at once and the tool never runs.
        xvfb = harness.Xvfb(glx=False)
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin()
        self.addCleanup(sim.cleanup)
        sim.hold()
        program = harness.Program(harness.binary(), xvfb, sim)
        self.addCleanup(program.stop)
        rc = program.wait(10)
        self.assertEqual(rc, 1, "stderr: " + program.stderr())
        err = [line for line in program.stderr().splitlines() if line.strip()]
        self.assertTrue(err and "OpenGL" in err[-1], f"stderr: {err}")
        # No pkexec left waiting, which would run the tool once the
        # authentication ends: it ends now, and nothing is left to run it.
        self.assertTrue(wait_until(lambda: not sim.pkexecs(), 5),
                        f"the query's pkexec was left waiting: {sim.pkexecs()}")
        sim.hold(False)
        self.assertFalse(os.path.exists(os.path.join(sim.state, "tool.log")),
                         "the tool ran for a window that never came")

    def test_window_shown_after_the_query(self):
        # Authentication takes 2 s: the window must not show before the
        # state query has ended (the fake tool writes its log when it runs).
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin()
        self.addCleanup(sim.cleanup)
        sim.delay(2)
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        program = harness.Program(harness.binary(), xvfb, sim)
        self.addCleanup(program.stop)
        started = time.monotonic()
        win = screen.find_window(proc=program.proc, timeout=20)
        self.assertIsNotNone(win)
        self.assertTrue(os.path.exists(os.path.join(sim.state, "tool.log")),
                        "window shown while the state query was still running")
        self.assertGreater(time.monotonic() - started, 1.8)


if __name__ == "__main__":
    harness.main()
