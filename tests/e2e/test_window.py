"""The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read like a user and a window manager would.

    /usr/bin/python3 tests/e2e/test_window.py BINARY [unittest arguments]

Set TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import both_desktops  # noqa: E402
import harness  # noqa: E402
import results  # noqa: E402
from Xlib import X, Xatom  # noqa: E402
from harness import NOTICE_MAX, SCREEN_H, SCREEN_W, TITLE, wait_until  # noqa: E402
from harness.expected import (BUTTON_TEXTS, CHANGED_OFF, CHANGED_ON, DISABLE_CHAIN,  # noqa: E402
                              ENABLE_BEGAN, ENABLE_CHAIN, ENABLE_ENDED, ENABLE_RUN,
                              FAILED_126, FAILURE_LINE, LOST_X, NOTICE, START_OFF, START_ON,
                              START_UNKNOWN, STARTUP_QUERY, STATUS_RUN, STATUS_TEXTS, USAGE,
                              VERSION_24, VERSION_25, VERSION_TEXTS, VERSION_UNKNOWN,
                              WITHDRAWN)

BINARY = None

_reference = {}


class Window(harness.Window):
    """The program of this run (BINARY) on a bare Xvfb: harness.Window."""

    def __init__(self, test, *args, **options):
        super().__init__(test, *args, binary=BINARY, **options)


def reference():
    """Button colours and text height of an ungated window at scale 1, the
    baseline for the greyed-out and scale-2 checks."""
    if not _reference:
        case = unittest.TestCase()
        try:
            w = Window(case)
            remember(w, w.grab())
        finally:
            case.doCleanups()
    return _reference


def remember(w, img):
    if not _reference:
        _reference["buttons"] = w.button_colours(img)
        band = w.layout(img)["above"][1]
        _reference["text_height"] = band[2] - band[1]


class StartUp(unittest.TestCase):
    def test_version_25_state_on(self):
        w = Window(self)
        img = w.grab()
        self.assertEqual(w.screen.title_of(w.win), TITLE)
        x, y, width, height = w.screen.geometry(w.win)
        self.assertEqual((width, height), (450, 450))
        hints = w.win.get_wm_normal_hints()
        if hints and hints.flags & 32:  # PMaxSize
            self.assertGreater((hints.max_width, hints.max_height), (450, 450), "not resizable")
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
        remember(w, img)
        w.save("window-start.png", img)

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
        program = harness.Program(BINARY, xvfb, sim)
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
        reader = Window.__new__(Window)
        reader.test = self
        reader.assert_reads(first, 0, STATUS_TEXTS, START_OFF, "first paint's state line")

    def test_state_texts_at_start(self):
        for writable, shown in [("true", START_OFF), ("TRUE", START_UNKNOWN)]:
            with self.subTest(writable=writable):
                w = Window(self, writable=writable)
                w.assert_status(shown)

    def test_refused_at_start_up(self):
        w = Window(self, refuse=True)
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
        ungated = reference()["buttons"]
        for version, release, shown, shot in cases:
            with self.subTest(version=version):
                w = Window(self, version=version or "25", release=release)
                img = w.grab()
                w.assert_version(shown)
                w.assert_status(START_ON)
                self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "state not queried")
                greyed = w.button_colours(img)
                for colour, normal in zip(greyed, ungated):
                    self.assertNotEqual(colour, normal, "button not greyed out")
                if shot:
                    w.save(shot, img)
                before = w.label_area(img)
                w.click_button(0)
                w.click_button(1)
                time.sleep(1.0)
                w.screen.park_pointer()
                self.assertEqual(w.chains(), [], "a greyed button ran a chain")
                after = w.grab()
                self.assertEqual(w.label_area(after), before)
                self.assertEqual(w.button_colours(after), greyed)
                self.assertFalse(after.has_red())

    def test_scale_2(self):
        base = reference()["text_height"]
        w = Window(self, dpi=192)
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
        program = harness.Program(BINARY, None, sim)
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
        program = harness.Program(BINARY, xvfb, sim)
        self.addCleanup(program.stop)
        rc = program.wait(10)
        self.assertEqual(rc, 1, "stderr: " + program.stderr())
        err = [line for line in program.stderr().splitlines() if line.strip()]
        self.assertTrue(err and "OpenGL" in err[-1], f"stderr: {err}")
        # The authentication ends now: a pkexec left waiting would run the tool.
        sim.hold(False)
        time.sleep(1)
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
        program = harness.Program(BINARY, xvfb, sim)
        self.addCleanup(program.stop)
        started = time.monotonic()
        win = screen.find_window(proc=program.proc, timeout=20)
        self.assertIsNotNone(win)
        self.assertTrue(os.path.exists(os.path.join(sim.state, "tool.log")),
                        "window shown while the state query was still running")
        self.assertGreater(time.monotonic() - started, 1.8)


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
                w = Window(self, writable=writable, old_report=old_report)
                w.assert_status(START_OFF if writable == "true" else START_ON)
                clicked = time.monotonic()
                w.click_button(button)
                self.assertTrue(w.wait_chains(1), "no chain ran")
                on = w.red_change(True, 3, clicked)
                self.assertIsNotNone(on, "no red notice after the change")
                gone = w.watch_red_gone(on[1])
                img = w.grab()
                self.assertEqual(w.chains(), [chain])
                self.assertEqual(w.sim.writable(), after)
                w.assert_status(shown)
                parts = w.layout(img)
                box = img.red_box()
                self.assertGreaterEqual(box[1], parts["buttons"][1][2], "notice not below buttons")
                notice = img.crop(max(0, box[0] - 4), max(0, box[1] - 4),
                                  min(img.width, box[2] + 4), min(img.height, box[3] + 4))
                w.assert_read(harness.read_as(notice, [NOTICE]), NOTICE, "notice")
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
                off = gone(NOTICE_MAX + 1)
                self.assertIsNotNone(off, "the notice never went away")
                w.assert_shown_for_the_notice_time(on, off, "notice")
                w.assert_status(shown)
                # The same button again: same state, no change, no notice.
                before = w.label_area(w.grab())
                w.click_button(button)
                self.assertTrue(w.wait_chains(2), "second tap ran no chain")
                w.wait_chain_ended(2)
                w.assert_no_red_for(1.5)
                self.assertEqual(w.label_area(w.grab()), before)
                self.assertEqual(w.chains(), [chain, chain])

    def test_new_state_text_after_a_switch(self):
        # A value the window has no text of its own for, in glyphs it never
        # showed before: shown as it is (no '?' boxes), as a change.
        w = Window(self)
        w.sim.report("维护中")
        w.click_button(0)
        w.wait_status("状态: 维护中")
        self.assertIsNotNone(w.wait_red(True, 2), "no notice after the change")

    def test_refused_on_tap(self):
        w = Window(self)
        w.sim.refuse()
        img = w.grab()
        before = w.label_area(img)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1), "no chain ran")
        # Printed once the window has taken in the refusal: no red from then on.
        self.assertTrue(wait_until(lambda: FAILED_126 in w.program.stdout().splitlines(), 5),
                        f"no failure line on stdout: {w.program.stdout()!r}")
        w.assert_no_red_for(1.5)
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        self.assertEqual(w.sim.writable(), "false")
        self.assertEqual(w.label_area(w.grab()), before, "the window changed")
        self.assertEqual(w.close(5), 0)
        self.assertIn(FAILED_126, w.program.stdout().splitlines())

    def test_failed_chain_shows_its_failure_line(self):
        # The switch command fails (exit 1) and nothing is reported: the red
        # line says what failed, for as long as the restart notice would.
        w = Window(self)
        w.sim.fail("enable")
        before = w.label_area(w.grab())
        clicked = time.monotonic()
        w.click_button(0)
        on = w.red_change(True, 3, clicked)
        self.assertIsNotNone(on, "no failure line shown")
        gone = w.watch_red_gone(on[1])
        img = w.grab()
        self.assertTrue(w.layout(img)["below"], "no line below the buttons")
        self.assertEqual(w.text(4), FAILURE_LINE, "red line")
        off = gone(NOTICE_MAX + 1)
        self.assertIsNotNone(off, "the failure line never went away")
        w.assert_shown_for_the_notice_time(on, off, "failure line")
        self.assertEqual(w.label_area(w.grab()), before, "the state line changed")
        self.assertEqual(w.close(5), 0)
        self.assertIn(FAILURE_LINE, w.program.stdout().splitlines())

    def test_two_changes_3_s_apart(self):
        w = Window(self)
        clicked = time.monotonic()
        w.click_button(0)
        on = w.red_change(True, 3, clicked)
        self.assertIsNotNone(on, "no notice after the first change")
        time.sleep(max(0, on[1] + 3 - time.monotonic()))
        w.click_button(1)
        self.assertTrue(w.wait_chains(2), "second chain did not run")
        # Timed by pixels alone: reading the state line first (OCR) could
        # take a second on a loaded machine and make the notice look late.
        off = w.red_change(False, NOTICE_MAX + 1, on[1])
        self.assertIsNotNone(off, "the notice never went away")
        w.assert_shown_for_the_notice_time(on, off, "notice after the first change")
        w.wait_status(CHANGED_ON, 2)
        self.assertEqual(w.chains(), [ENABLE_CHAIN, DISABLE_CHAIN])


class Input(unittest.TestCase):
    def test_input_during_a_chain(self):
        w = Window(self)
        self.assertIn("_NET_WM_PING", w.screen.protocols(w.win))
        self.assertIn("WM_DELETE_WINDOW", w.screen.protocols(w.win))
        # A double-click while authentication takes a second: one chain.
        w.sim.delay(1)
        w.click_button(0, count=2)
        w.wait_status(CHANGED_OFF, 5)
        time.sleep(1.5)
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        # A chain held in its authentication: meanwhile the window answers
        # pings, repaints when uncovered and ignores clicks and keys.
        w.sim.delay(None)
        w.sim.hold()
        ran = w.sim.journal()
        w.screen.watch_root()
        before = w.label_area(w.grab())
        w.click_button(1)
        self.assertTrue(w.wait_chains(2, 2))
        time.sleep(0.5)
        w.screen.ping(w.win, 424242)
        self.assertIsNotNone(w.screen.ping_reply(424242, 1.5),
                             "no answer to _NET_WM_PING during the chain")
        w.screen.cover(w.win, 0.3)
        time.sleep(0.4)
        self.assertEqual(w.label_area(w.grab()), before, "not repainted when uncovered")
        w.click_button(0)
        w.click_button(1)
        w.screen.focus(w.win)
        for key in ("space", "Return", "Up", "space"):
            w.screen.key(key)
        # The answer to a ping sent after the input tells that the window
        # has taken all of it, while the chain still waited.
        w.screen.ping(w.win, 434343)
        self.assertIsNotNone(w.screen.ping_reply(434343, 5), "no answer after the input")
        self.assertEqual(w.sim.journal(), ran, "the chain went on while held")
        w.sim.hold(False)
        w.wait_status(CHANGED_ON, 5)
        time.sleep(1.5)
        self.assertEqual(w.chains(), [ENABLE_CHAIN, DISABLE_CHAIN])

    def test_busy_while_a_chain_runs(self):
        # A chain held in its authentication: both buttons drawn disabled, a
        # turning spinner on the tapped one, the busy pointer; afterwards all
        # back, and idle again.
        w = Window(self)
        rest = w.grab()
        faces = w.button_colours(rest)
        w.screen.pointer_to(w.win, 5, 5)
        time.sleep(0.3)
        idle_pointer = w.screen.cursor_image()
        w.sim.hold()
        w.click_button(1)
        self.assertTrue(w.wait_chains(1, 2), "no chain ran")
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
            self.assertNotEqual(w.button_colours(img), faces, "buttons not drawn disabled")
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

    def test_a_passing_pointer_draws_nothing(self):
        # The pointer moving over what shows no hover (the margins, the lines
        # of text, the empty part below the buttons) draws no frame; onto a
        # button the hover shows at once, within it nothing more is drawn,
        # and off it the hover ends at once. Frames are the window's DAMAGE;
        # two pings answered after the moves tell that the window has taken
        # them and drawn whatever they asked for.
        w = Window(self)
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

    def test_same_button_again(self):
        # The same button tapped once more, after the pointer has left the
        # window and come back to the very spot of the last tap: by a quick
        # tap, by a slow one, and by the keyboard. Each tap runs its chain.
        w = Window(self)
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
        w = Window(self)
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
        w = Window(self)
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

    def test_close_after_a_change(self):
        w = Window(self)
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
        w = Window(self)
        w.sim.delay(2)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 2))
        time.sleep(0.3)
        rc = w.close(5)
        self.assertEqual(rc, 0)


# The unprivileged user that Lasting runs the program as.
NOBODY = (65534, 65534)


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


class UserWindow(Window):
    """The program run as an unprivileged user, with the compiled setuid
    pkexec stand-in, a tool whose switches take `work` seconds, and
    optionally a pseudo-terminal as its controlling terminal. Off the
    tests' accessibility bus (another user's): watched through X only."""

    def __init__(self, test, work, terminal=False, launcher=()):
        """`launcher`: a command that is given the program's path and
        runs it, in place of running it directly."""
        self.test = test
        self.xvfb = harness.Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.sim = harness.SimulatedDeepin(setuid_pkexec=os.environ["TOVRIK_E2E_PKEXEC"])
        test.addCleanup(self.sim.cleanup)
        self.sim.work(work)
        self.screen = harness.Screen(self.xvfb)
        test.addCleanup(self.screen.close)
        self.screen.park_pointer()
        self.terminal = None
        slave = None
        if terminal:
            self.terminal, slave = os.openpty()
            test.addCleanup(os.close, self.terminal)
        # The launcher runs before the user is taken on: as that user it could
        # not reach a build tree in a folder of root's alone.
        self.program = harness.Program(BINARY, self.xvfb, self.sim, user=NOBODY,
                                       terminal=slave, launcher=launcher)
        if slave is not None:
            os.close(slave)
        test.addCleanup(self.program.stop)
        self.win = self.screen.find_window(proc=self.program.proc, timeout=60)
        test.assertIsNotNone(self.win, "no window; stderr: " + self.program.stderr())
        img = self.screen.settled(self.win, 30)
        test.assertIsNotNone(img, "the window never showed two buttons")
        self.parts = self.layout(img)

    def wait_journal(self, line, timeout):
        return wait_until(lambda: line in self.sim.journal(), timeout, 0.02)

    def wait_exit(self, timeout):
        """The exit status, and the journal read as soon as the exit was
        seen: had the program ended early, the switch, with seconds of work
        left, would be unfinished there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.program.proc.poll() is not None:
                return self.program.proc.returncode, self.sim.journal()
            time.sleep(0.01)
        return None, self.sim.journal()


class Lasting(unittest.TestCase):
    """Once authorised, a switch runs to its end whatever happens to the
    program; closed during the authentication, the program withdraws it.
    Each case is a run of its own, all side by side: the program as an
    unprivileged user, the chain as root through a setuid pkexec, a tool
    whose switch takes WORK seconds. The cases' start-ups (nine X servers,
    OpenGL contexts and first paints at once) keep the machine busy for
    seconds, so each case begins its timed part only once every window is
    up."""

    WORK = 3

    def test_a_switch_runs_to_its_end(self):
        def signal_(number):
            return lambda w: os.kill(w.program.proc.pid, number)

        def close(w):
            w.screen.delete_window(w.win)

        def kill_x(w):
            w.screen.close()
            w.xvfb.proc.kill()

        def ctrl_c(w):
            os.write(w.terminal, b"\x03")
        # trigger, exit status, whether the window must go at once (it can
        # only where the program lives on)
        cases = {
            "SIGTERM": (signal_(signal.SIGTERM), -signal.SIGTERM, True),
            "SIGHUP": (signal_(signal.SIGHUP), -signal.SIGHUP, True),
            "SIGINT": (signal_(signal.SIGINT), -signal.SIGINT, True),
            "SIGKILL": (signal_(signal.SIGKILL), -signal.SIGKILL, False),
            "X server killed": (kill_x, 1, False),
            "window closed": (close, 0, True),
            "Ctrl+C in its terminal": (ctrl_c, -signal.SIGINT, True),
        }

        def run(name):
            trigger, status, goes = cases[name]
            w = window(terminal=name.startswith("Ctrl+C"))
            w.click_button(0)
            self.assertTrue(w.wait_journal(ENABLE_BEGAN, 30), "the switch never began")
            time.sleep(0.5)
            self.assertNotIn(ENABLE_ENDED, w.sim.journal(), "the work was over too soon")
            triggered = time.monotonic()
            trigger(w)
            if goes:
                self.assertTrue(wait_until(w.unmapped, 2, 0.02), "the window stayed")
                gone = time.monotonic() - triggered
                self.assertLess(gone, 1.0, "the window went late")
            rc, journal_at_exit = w.wait_exit(self.WORK + 20)
            self.assertEqual(rc, status, "exit status (negative: the signal)")
            if status != -signal.SIGKILL:
                self.assertEqual(journal_at_exit[2:], ENABLE_RUN, "ended before the switch")
            wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, self.WORK + 10)
            self.assertEqual(w.sim.journal()[2:], ENABLE_RUN, "the switch was cut off")
            self.assertEqual(w.sim.writable(), "true", "the state was not written")
            self.assertEqual(w.program.stdout(), "")
            if name == "X server killed":
                self.assertEqual(w.program.stderr().splitlines(), [LOST_X])

        def withdrawn():
            # Closed while pkexec waits 3 s for the "authentication": the
            # window goes at once, pkexec is ended as the user's program
            # it still is, nothing runs as root.
            w = window()
            w.sim.delay(3)
            w.click_button(0)
            self.assertTrue(w.wait_chains(1, 10), "no chain was asked for")
            time.sleep(0.3)
            closed = time.monotonic()
            w.screen.delete_window(w.win)
            self.assertTrue(wait_until(w.unmapped, 2, 0.02), "the window stayed")
            # Half the authentication's 3 s: the window did not wait for it.
            self.assertLess(time.monotonic() - closed, 1.5, "the window went late")
            rc, _ = w.wait_exit(10)
            self.assertEqual(rc, 0)
            self.assertLess(time.monotonic() - closed, 2.0, "waited for the authentication")
            time.sleep(3.5)
            self.assertEqual(w.sim.journal(), STATUS_RUN, "something ran")
            self.assertEqual(w.sim.writable(), "false")
            self.assertEqual(w.program.stdout().splitlines(), [WITHDRAWN])

        def idle():
            # Idle, a signal ends the program at once, by that signal.
            w = window()
            sent = time.monotonic()
            os.kill(w.program.proc.pid, signal.SIGTERM)
            rc, _ = w.wait_exit(5)
            self.assertEqual(rc, -signal.SIGTERM)
            self.assertLess(time.monotonic() - sent, 2.0)

        import concurrent.futures
        jobs = {name: (lambda name=name: run(name)) for name in cases}
        jobs["closed during the authentication"] = withdrawn
        jobs["SIGTERM while idle"] = idle
        all_up = threading.Barrier(len(jobs))

        def window(**options):
            """The case's window, once every case has its own."""
            try:
                w = UserWindow(self, self.WORK, **options)
            except BaseException:
                all_up.abort()
                raise
            try:
                all_up.wait(120)
            except threading.BrokenBarrierError:
                self.fail("another case's window never came up")
            return w
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            futures = {name: pool.submit(job) for name, job in jobs.items()}
            for name, future in futures.items():
                with self.subTest(name):
                    future.result()


# Runs its arguments with SIGCHLD ignored, as some launchers leave it; exec
# keeps an ignored signal ignored.
IGNORING_SIGCHLD = ["/usr/bin/python3", "-c",
                    "import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execvp(sys.argv[1], sys.argv[1:])"]


def context_switches(pid):
    """{thread id: voluntary + involuntary context switches} of a process's
    threads; a thread that ends while being read is left out."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches:",
                                                      "nonvoluntary_ctxt_switches:")))
        except OSError:
            pass
    return counts


def waiting_pkexecs(sim):
    """Pids of the setuid pkexec stand-ins of this simulated deepin that are
    still waiting: one that ended (a zombie has no executable) or became
    the tool is not."""
    exe = os.path.realpath(os.path.join(sim.bin, "pkexec"))
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                found.append(int(pid))
        except OSError:
            pass
    return found


class StartUpWait(unittest.TestCase):
    """Start-up while the state query's pkexec waits for the user to
    authenticate: asleep meanwhile, ending within 2 s with the request
    withdrawn when told to, and unaffected by an ignored SIGCHLD. As in
    Lasting: the program as an unprivileged user, the setuid pkexec."""

    def start(self, authentication):
        """Starts the program with a start-up authentication of that many
        seconds; returns (xvfb, sim, program, the time its pkexec began)."""
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin(setuid_pkexec=os.environ["TOVRIK_E2E_PKEXEC"])
        self.addCleanup(sim.cleanup)
        # A pkexec left waiting (a withdrawal that failed) goes before its tree.
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in waiting_pkexecs(sim)])
        sim.delay(authentication)
        program = harness.Program(BINARY, xvfb, sim, user=NOBODY)
        self.addCleanup(program.stop)
        self.assertTrue(wait_until(sim.calls, 20, 0.01),
                        "the start-up query never began; stderr: " + program.stderr())
        return xvfb, sim, program, time.monotonic()

    def test_asleep_while_authenticating(self):
        # Context switches and CPU time of all the program's threads over
        # 2 s in the middle of the wait, once the window has been made: on a loaded
        # machine that (the OpenGL context, the unseen frame on llvmpipe's
        # threads) may take more than a second, so the count starts once
        # 0.3 s went by without a switch, or at the latest 2.5 s in.
        xvfb, sim, program, began = self.start(authentication=5)
        pid = program.proc.pid
        time.sleep(max(0.0, began + 0.8 - time.monotonic()))
        quiet = context_switches(pid)
        while time.monotonic() < began + 2.5:
            time.sleep(0.3)
            now = context_switches(pid)
            if now == quiet:
                break
            quiet = now
        before, ticks = context_switches(pid), harness.cpu_ticks(pid)
        time.sleep(2)
        after, ticks = context_switches(pid), harness.cpu_ticks(pid) - ticks
        self.assertEqual(sim.journal(), [], "measured past the authentication")
        # A thread born meanwhile counts whole, one that ended counts once.
        woken = (sum(n - before.get(tid, 0) for tid, n in after.items())
                 + len(before.keys() - after.keys()))
        print(f"waiting for the start-up authentication: {woken} context switches and "
              f"{ticks} CPU ticks in 2 s", file=sys.stderr)
        self.assertLessEqual(woken, 10, f"woken while waiting: threads {before} -> {after}")
        # A loop that never sleeps is seldom switched out while a core is
        # free: it shows in the CPU time. Two ticks (20 ms) allow for the
        # rounding at both ends.
        self.assertLessEqual(ticks, 2, "CPU time used while waiting")
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        self.assertIsNotNone(screen.find_window(proc=program.proc), "no window after the wait")

    def test_sigchld_ignored_at_start(self):
        w = UserWindow(self, None, launcher=IGNORING_SIGCHLD)
        w.assert_reads(w.grab(), 0, STATUS_TEXTS, START_ON, "state line")
        w.click_button(0)
        self.assertTrue(wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, 10),
                        f"the switch did not run: {w.sim.journal()}")
        self.assertIsNotNone(w.wait_red(True, 3), "no notice after the switch")
        w.assert_reads(w.grab(), 0, STATUS_TEXTS, CHANGED_OFF, "state line")

    def test_ended_during_the_authentication(self):
        def signal_(number):
            return lambda program, xvfb: os.kill(program.proc.pid, number)

        def kill_x(program, xvfb):
            xvfb.proc.kill()
        # trigger, exit status (negative: by that signal), stderr
        cases = {
            "SIGTERM": (signal_(signal.SIGTERM), -signal.SIGTERM, ""),
            "SIGHUP": (signal_(signal.SIGHUP), -signal.SIGHUP, ""),
            "SIGINT": (signal_(signal.SIGINT), -signal.SIGINT, ""),
            "X server killed": (kill_x, 1, LOST_X + "\n"),
        }
        # All four at once, each on its own X server. The authentication
        # outlasts the whole test, however slowly a loaded machine starts
        # the four: a query's pkexec that is gone, with nothing run, was
        # withdrawn and can run nothing later.
        runs = {name: self.start(authentication=60) for name in cases}
        for name, (trigger, status, stderr) in cases.items():
            with self.subTest(name):
                xvfb, sim, program, began = runs[name]
                # Once the window has had time to be made: waiting only.
                time.sleep(max(0.0, began + 1 - time.monotonic()))
                self.assertTrue(waiting_pkexecs(sim), "no pkexec waiting to withdraw")
                ended = time.monotonic()
                trigger(program, xvfb)
                self.assert_ended(program, sim, status, stderr)
                print(f"{name} during the start-up authentication: ended after "
                      f"{time.monotonic() - ended:.3f} s", file=sys.stderr)

    def test_x_server_killed_while_the_window_is_made(self):
        # The window and its OpenGL context are made while the query's
        # pkexec waits, GLX setting itself up for the display in the first
        # few hundredths of a second: the X server ending at any moment of
        # that ends the program as it does later.
        for offset in (0, 0.01, 0.02, 0.05, 0.1, 0.2):
            with self.subTest(offset=offset):
                xvfb, sim, program, began = self.start(authentication=60)
                time.sleep(max(0.0, began + offset - time.monotonic()))
                xvfb.proc.kill()
                self.assert_ended(program, sim, 1, LOST_X + "\n")

    def assert_ended(self, program, sim, status, stderr):
        """The program ends within 2 s with that status and stderr, its
        start-up query withdrawn before the tool ran."""
        rc = program.wait(2)
        self.assertIsNotNone(rc, "still running 2 s later")
        self.assertEqual(rc, status, "exit status (negative: the signal)")
        self.assertEqual(program.stderr(), stderr)
        self.assertTrue(wait_until(lambda: not waiting_pkexecs(sim), 0.5),
                        "the query's pkexec was left waiting")
        self.assertEqual(sim.journal(), [], "the tool ran")
        self.assertEqual(sim.calls(), [STARTUP_QUERY])


class Desktop(unittest.TestCase):
    """The desktop's settings, from Debian's real xsettingsd."""

    def colours(self, w, img):
        """Background, the button faces, and the text colour of the state
        line that stands out most from the background."""
        parts = w.layout(img)
        bg = img.background()
        _, y0, y1, _ = parts["above"][0]
        ink = max(set(img.crop(0, y0, img.width, y1).pixels),
                  key=lambda v: harness.contrast(v, bg))
        return bg, [b[3] for b in parts["buttons"]], ink

    def test_dark_theme_then_light_while_open(self):
        w = Window(self, xsettings={"Net/ThemeName": "deepin-dark"})
        bg, faces, ink = self.colours(w, w.grab())
        self.assertLess(harness.luminance(bg), 0.05, f"background #{bg:06x} is not dark")
        for face in faces:
            self.assertLess(harness.luminance(face), 0.1, f"button face #{face:06x} not dark")
            self.assertGreater(harness.luminance(face), harness.luminance(bg),
                               "the buttons do not stand out from the background")
        self.assertGreaterEqual(harness.contrast(ink, bg), 7.0, f"text #{ink:06x} hard to read")
        w.assert_status(START_ON)
        w.save("window-dark.png")
        # The manager changes the theme: the open window follows, with no
        # restart. The signal is sent again while waiting, as xsettingsd
        # now and then misses one; on a loaded machine a repaint can take
        # well over the quarter second between two.
        w.xsettings.update({"Net/ThemeName": "deepin"})
        light = None
        for _ in range(20):
            light = wait_until(lambda: harness.luminance(w.grab().background()) > 0.8, 0.5)
            if light:
                break
            w.xsettings.reload()
        self.assertIsNotNone(light, "the window did not turn light")
        img = w.screen.settled(w.win)
        bg, faces, ink = self.colours(w, img)
        self.assertGreaterEqual(harness.contrast(ink, bg), 7.0, f"text #{ink:06x} hard to read")
        w.assert_reads(img, 0, STATUS_TEXTS, START_ON, "state line")
        w.assert_reads(img, 1, VERSION_TEXTS, VERSION_25, "version line")
        self.assertEqual(w.program.proc.poll(), None, "the program restarted or ended")
        self.assertEqual(len(w.sim.calls()), 1, "the state was queried again")

    def test_accent_colour_on_the_focus_ring(self):
        accent = 0xC0307A
        w = Window(self, xsettings={"Qt/ActiveColor": "#%06X" % accent})
        self.assertNotIn(accent, w.grab().pixels, "accent shown without focus")
        w.screen.focus(w.win)
        w.screen.key("Down")
        ring = wait_until(lambda: w.grab().pixels.count(accent) > 100, 2)
        self.assertIsNotNone(ring, "no focus ring in the accent colour")

    def test_font_size_from_the_desktop(self):
        heights = {}
        for points in ("10.5", "15"):
            w = Window(self, xsettings={"Qt/FontPointSize": points})
            _, y0, y1, _ = w.parts["above"][0]
            heights[points] = y1 - y0
        self.assertGreaterEqual(heights["15"], heights["10.5"] * 1.25,
                                f"state line heights {heights}")


class Launch(both_desktops.ClosedDuringAChain, unittest.TestCase):
    def window(self):
        return Window(self)

    def assert_placed(self, w):
        # No manager, no frame: the window itself in the screen's centre.
        x, y, width, height = w.screen.geometry(w.win)
        self.assertLessEqual(abs(x - (SCREEN_W - width) // 2), 2, f"x={x}")
        self.assertLessEqual(abs(y - (SCREEN_H - height) // 2), 2, f"y={y}")

    def start_again(self, w, args=()):
        """Starts the program once more on the same display; its exit status
        and how long it ran."""
        started = time.monotonic()
        again = harness.Program(BINARY, w.xvfb, w.sim, args=args)
        self.addCleanup(again.stop)
        rc = again.wait(5)
        took = time.monotonic() - started
        self.assertEqual((again.stdout(), again.stderr()), ("", ""), "second start's output")
        return rc, took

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
        w = Window(self)
        screen = w.screen
        screen.watch_root()
        self.assert_raised_by_second_start(w)
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "the second start ran pkexec")
        w.sim.delay(3)
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 2), "no chain ran")
        lid = self.assert_raised_by_second_start(w)
        self.assertEqual(w.chains(), [ENABLE_CHAIN], "the second start ran pkexec")
        w.sim.delay(None)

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
        time.sleep(0.3)
        asked()
        self.assertEqual(len(requests), 1, "_NET_ACTIVE_WINDOW requests")
        self.assertEqual(requests[0][0], 1, "source indication")
        self.assertNotEqual(requests[0][1], 0, "no time stamp")

        # The claim ends with the first instance, however it ends; an
        # unknown argument changes nothing.
        w.program.stop()
        screen.root.delete_property(atom("_NET_SUPPORTING_WM_CHECK"))
        screen.root.delete_property(atom("_NET_SUPPORTED"))
        third = harness.Program(BINARY, w.xvfb, w.sim, args=["--frobnicate"])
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
                program = harness.Program(BINARY, None, sim, args=args)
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


def live_children(pid):
    """The child processes of `pid` that have not exited (zombies left out)."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    live = []
    for child in found:
        try:
            with open(f"/proc/{child}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    live.append(int(child))
        except OSError:
            pass
    return live


class Faults(unittest.TestCase):
    def test_x_server_goes_away(self):
        # Idle, the program ends at once with one line on stderr and status
        # 1, without a crash. During a switch's 3-s work the same line
        # comes at once, but the program ends only once the switch has run
        # to its end, still reading its output, and then with status 1.
        work = 3
        for during_chain in (False, True):
            with self.subTest(during_chain=during_chain):
                w = Window(self)
                if during_chain:
                    w.sim.work(work)
                    w.click_button(0)
                    # Generous: the ASan program beside other tests is slow
                    # to start its chain.
                    self.assertTrue(wait_until(lambda: ENABLE_BEGAN in w.sim.journal(), 20),
                                    "no chain ran")
                    time.sleep(0.3)
                w.screen.close()
                gone = time.monotonic()
                w.xvfb.stop()
                said = wait_until(lambda: w.program.stderr(), 2, 0.02)
                self.assertTrue(said, "nothing said on stderr")
                self.assertLess(time.monotonic() - gone, 1.5, "the loss was told late")
                rc = w.program.wait(work + 5)
                took = time.monotonic() - gone
                self.assertIsNotNone(rc, "still running long after the X server went away")
                self.assertEqual(rc, 1, "exit status (negative: killed by a signal)")
                if during_chain:
                    self.assertGreater(took, work - 1.0, "did not wait for the chain")
                    self.assertEqual(w.sim.journal()[2:], ENABLE_RUN)
                    self.assertEqual(w.sim.writable(), "true")
                self.assertEqual(w.program.stderr().splitlines(), [LOST_X])
                self.assertEqual(w.program.stdout(), "")
                self.assertEqual(os.listdir(w.program.cwd), [], "a core dump or other file left")

    def test_helper_holding_the_output(self):
        # The tool leaves a helper that keeps the chain's stdout open for
        # 8 s. The result comes within the short grace after the chain's
        # shell has ended, and the program sleeps while the helper lives on.
        w = Window(self)
        w.sim.linger(8)
        w.click_button(0)
        # Generous: the ASan program beside other tests is slow; the timing
        # that matters is taken below.
        self.assertTrue(wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, 30, 0.02),
                        "the chain never ended")
        # Timed from the end of the chain's shell, the program's one child:
        # how long a process takes to exit is not the program's.
        pid = w.program.proc.pid
        self.assertTrue(wait_until(lambda: not live_children(pid), 30, 0.02),
                        "the chain's shell never ended")
        ended = time.monotonic()
        w.wait_status(CHANGED_OFF, 3)
        self.assertLess(time.monotonic() - ended, 1.5, "the result waited for the helper")
        time.sleep(0.5)
        ticks = harness.cpu_ticks(w.program.proc.pid)
        time.sleep(2)
        spent = harness.cpu_ticks(w.program.proc.pid) - ticks
        self.assertTrue(any(not done for done in w.sim.helpers().values()),
                        "the helper ended too soon to tell")
        self.assertLessEqual(spent, 3, "CPU ticks in 2 s while the helper held the output")
        self.assertEqual(w.close(3), 0)

    def test_bytes_that_are_no_text(self):
        # A NUL and bytes that are no UTF-8 in VERSION_ID and, after a switch,
        # in the report: shown as replacement marks, the gate still open, and
        # a clean exit.
        bad_version = "系统版本: 25???x?"
        release = (harness.release_text(None).encode()
                   + b'VERSION_ID="25\xff\xfe\x00x\xc3"\n')
        w = Window(self, release=release)
        best, _, raw = w.read_line(w.grab(), 1, VERSION_TEXTS + [bad_version])
        self.assertEqual(best, bad_version, f"version line reads {raw}")
        w.sim.report(b"\xff\x00x\xe4\xb8")
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 20), "gate closed: no chain ran")
        # Generous: the atlas grows by the replacement mark, slow under ASan
        # on a loaded machine; the timing is other tests' business.
        self.assertIsNotNone(w.wait_red(True, 10), "no notice after the change")
        # One mark for each piece that the drawing decodes as no character.
        w.assert_status("状态: \ufffd\ufffdx\ufffd")
        self.assertEqual(w.close(3), 0)
        self.assertEqual(w.program.stderr(), "")
        self.assertEqual(w.program.stdout(), "")


if __name__ == "__main__":
    # A SIGTERM (CTest, a user) runs the clean-ups that stop our X servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
