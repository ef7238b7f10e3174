"""The real tovrik-control on a desktop with a real window manager: KWin 5.27
(X11), from which deepin's own is built, on a private Xvfb under a simulated
deepin. The window is framed, activated, minimised, covered, maximised and
closed by KWin, as a user's is; the tests act as the user and the task bar.

    /usr/bin/python3 tests/e2e/test_window_manager.py BINARY Plain|Composited

Plain runs KWin without compositing, Composited with OpenGL (llvmpipe):
KWin keeps minimised windows and other workspaces otherwise in the two.
Each group shares one KWin among its cases, one program at a time, and a
dock at the bottom of the screen whose strut the work area leaves out. KWin
puts a window that asks for no place in the top-left corner, so that only
the program's own request centres its window.
"""

import contextlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import both_desktops  # noqa: E402
import harness  # noqa: E402
from harness.dock import Dock  # noqa: E402
from harness import TITLE, wait_until  # noqa: E402
from harness.expected import ENABLE_CHAIN, STARTUP_QUERY, STATUS_ENDED  # noqa: E402

# How soon a later start must have brought the window back, active, counted
# from the later start's launch (which opens the display and claims it
# first). Well under a second on an idle machine (printed for each case);
# the bound holds with both cores busy, and a window left hidden never comes.
BACK_WITHIN = 3.0
# KWin's placement of a window that asks for none: not centred.
KWINRC = "[Windows]\nPlacement=ZeroCornered\n"


class OnKWinWindow(harness.WindowUnderTest):
    """One run of the program on the group's desktop, on this process's
    accessibility bus as on a user's desktop; ended at the case's end once
    the manager has let its window go, so that the next case starts on an
    empty desktop."""

    back_within = BACK_WITHIN + 2

    def __init__(self, test, settle=False):
        super().__init__(test, desktop=harness.Managed(test.xvfb, test.screen), settle=settle)
        test.addCleanup(self.end)

    def end(self):
        self.program.stop()
        wait_until(self.gone, 5)

    def active(self):
        return self.desktop.active(self)


class OnKWin(both_desktops.ClosedDuringAChain, unittest.TestCase):
    """The cases, under one KWin for the group; `compose` picks the mode."""

    compose = None

    def window(self):
        return OnKWinWindow(self, settle=True)

    @classmethod
    def setUpClass(cls):
        # Each server started is stopped again, also when a later one fails.
        with contextlib.ExitStack() as started:
            cls.xvfb = harness.Xvfb()
            started.callback(cls.xvfb.stop)
            cls.kwin = harness.KWin(cls.xvfb, compose=cls.compose, kwinrc=KWINRC)
            started.callback(cls.kwin.stop)
            cls.dock = Dock(cls.xvfb)
            started.callback(cls.dock.stop)
            cls.screen = harness.Screen(cls.xvfb)
            started.callback(cls.screen.close)
            cls.screen.park_pointer()
            cls.servers = started.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls.servers.close()

    def setUp(self):
        self.assertIsNone(self.kwin.proc.poll(), "KWin ended:\n" + self.kwin.log())
        if self.compose:
            self.assertTrue(self.kwin.compositing(self.screen.d), "KWin stopped compositing")

    def test_managed_start(self):
        # Framed by the manager, 450×450 inside its frame, the frame centred
        # on the work area that the dock leaves, titled exactly, and active
        # once mapped; closed by the manager (as the task bar does), it ends
        # with 0.
        self.assert_placed_in_the_corner()
        w = OnKWinWindow(self)
        screen = w.screen
        frame = screen.frame_of(w.win)
        self.assertNotEqual(frame.id, w.win.id, "the window was not reparented into a frame")
        left, right, top, bottom = screen.frame_extents(w.win)
        self.assertGreater(top, 0, "no title bar")
        _, _, width, height = screen.geometry(w.win)
        self.assertEqual((width, height), (450, 450))
        _, _, fw, fh = screen.geometry(frame)
        self.assertEqual((fw, fh), (450 + left + right, 450 + top + bottom), "frame size")
        self.assert_frame_centred(w)
        self.assertEqual(screen.title_of(w.win), TITLE)
        self.assertTrue(wait_until(w.active, 2), "not active once mapped")
        self.assertEqual(screen.input_focus(), w.win.id, "no keyboard focus")
        w.settle()
        self.assertEqual(w.sim.calls(), [STARTUP_QUERY])
        self.assertEqual(w.close(), 0, "exit status when closed as the task bar does")

    def assert_placed(self, w):
        self.assert_frame_centred(w)

    def assert_frame_centred(self, w):
        """The frame as users see it is centred on the work area that the
        dock leaves; the window itself centred would be half a title bar
        lower."""
        screen = w.screen
        fx, fy, fw, fh = screen.geometry(screen.frame_of(w.win))
        ax, ay, aw, ah = screen.work_area()
        self.assertEqual((ax, ay, aw, ah), self.dock.area, "the work area leaves no dock out")
        off = (fx + fw / 2 - (ax + aw / 2), fy + fh / 2 - (ay + ah / 2))
        self.assertLessEqual(max(map(abs, off)), 2,
                             f"frame at {fx},{fy} ({fw}×{fh}), off the work area's centre by "
                             f"{off}; the window at {screen.geometry(w.win)}")

    def assert_placed_in_the_corner(self):
        """KWin itself does not centre: a window that asks for no place
        goes to the work area's top-left corner, frame and all."""
        screen = self.screen
        bare = screen.root.create_window(100, 100, 450, 450, 0, screen.d.screen().root_depth)
        try:
            bare.set_wm_name("Bare")
            bare.map()
            screen.d.sync()
            self.assertIsNotNone(screen.find_client("Bare", 5), "KWin never managed a bare window")
            self.assertTrue(wait_until(lambda: screen.frame_extents(bare), 3), "no frame extents")
            ax, ay, _, _ = screen.work_area()
            self.assertEqual(screen.geometry(screen.frame_of(bare))[:2], (ax, ay),
                             "KWin placed a window that asks for no place elsewhere")
        finally:
            bare.destroy()
            screen.d.sync()
        self.assertTrue(wait_until(lambda: not screen.managed(bare), 3), "KWin kept the window")

    def test_keys_at_once_and_taps_through_the_frame(self):
        # Tab and Enter at once as soon as the window is active, with no
        # click first: the keys go to it and run the first button's chain.
        # Then taps through the frame, the same button twice: a chain each.
        w = OnKWinWindow(self)
        self.assertTrue(wait_until(w.active, 2), "not active once mapped")
        w.screen.type_ahead("Tab", "Return")
        self.assertTrue(wait_until(lambda: len(w.sim.calls()) >= 2, 5),
                        "Tab and Enter ran no chain")
        w.settle()
        w.wait_chain_ended(1, 10)
        for n in (2, 3):
            w.click_button(0)
            self.assertTrue(wait_until(lambda: len(w.sim.calls()) >= n + 1, 5),
                            f"tap {n - 1} through the frame ran no chain")
            w.wait_chain_ended(n, 10)
        self.assertEqual(w.chains(), [ENABLE_CHAIN] * 3)

    def test_hidden_then_started_again(self):
        # Minimised, left on a workspace not shown, or covered by another
        # application's window that took the focus: a later start ends with
        # 0 and no pkexec, and the window comes back on top, active, at once.
        w = OnKWinWindow(self)
        self.assertTrue(wait_until(w.active, 2), "not active once mapped")
        screen = w.screen
        for how in ("minimised", "on another workspace", "covered"):
            with self.subTest(how):
                self.assertTrue(w.shown(), "the window is not shown to begin with")
                if how == "minimised":
                    screen.minimise(w.win)
                    self.assertTrue(wait_until(lambda: screen.minimised(w.win), 3),
                                    "the manager did not minimise the window")
                elif how == "on another workspace":
                    self.assertTrue(screen.desktops(2), "no second workspace")
                    self.addCleanup(screen.desktops, 1)
                    self.addCleanup(screen.switch_desktop, 0)
                    self.assertTrue(screen.switch_desktop(1), "workspace 2 not shown")
                else:
                    other = self.cover(w)
                self.assertTrue(wait_until(lambda: not w.shown(), 3), "the window still shows")
                took = w.start_again()
                self.assertIsNotNone(took, f"not back and active ({how})")
                print(f"{how}: back and active {took:.2f} s after the later start",
                      file=sys.stderr)
                self.assertLessEqual(took, BACK_WITHIN, f"came back after {took:.2f} s")
                if how == "covered":
                    order = screen.stacking()
                    self.assertGreater(order.index(screen.frame_of(w.win).id),
                                       order.index(screen.frame_of(other).id),
                                       "ours is still covered")
                self.assertEqual(screen.input_focus(), w.win.id, "no keyboard focus")
                self.assertEqual(w.sim.calls(), [STARTUP_QUERY], "the later start ran pkexec")
        # Back, it takes keys typed at once as it did before it went.
        screen.type_ahead("Tab", "Return")
        self.assertTrue(wait_until(lambda: len(w.sim.calls()) >= 2, 5),
                        "Tab and Enter ran no chain once the window was back")
        w.wait_chain_ended(1, 10)
        self.assertEqual(w.chains(), [ENABLE_CHAIN])

    def test_unseen_during_a_chain(self):
        # Minimised, or (without compositing, where KWin unmaps it) on a
        # workspace not shown, while a chain runs: the window draws nothing,
        # so its busy spinner costs no CPU. Brought back by a later start once
        # the chain has ended, it comes back active, with the notice.
        for how in ["minimised"] + ([] if self.compose else ["on another workspace"]):
            with self.subTest(how):
                w = OnKWinWindow(self)
                try:
                    self.unseen_during_a_chain(w, how)
                finally:
                    w.end()

    def unseen_during_a_chain(self, w, how):
        """One case of the test above, on a program of its own."""
        screen = self.screen
        w.settle()
        self.assertTrue(wait_until(w.active, 2), "not active once mapped")
        w.sim.hold()
        w.click_button(0)
        self.assertTrue(wait_until(lambda: len(w.sim.calls()) >= 2, 5),
                        "the tap ran no chain")
        if how == "minimised":
            screen.minimise(w.win)
            self.assertTrue(wait_until(lambda: screen.minimised(w.win), 3),
                            "the manager did not minimise the window")
        else:
            self.assertTrue(screen.desktops(2), "no second workspace")
            self.addCleanup(screen.desktops, 1)
            self.addCleanup(screen.switch_desktop, 0)
            self.assertTrue(screen.switch_desktop(1), "workspace 2 not shown")
            self.assertTrue(wait_until(lambda: not harness.viewable(w.win), 3),
                            "the manager left the window mapped")
        # A round trip first: the program has then taken in that it is not
        # seen, so the span measures the unseen window, not its last frames.
        w.ping()
        pid = w.program.proc.pid
        ticks = harness.cpu_ticks(pid)
        time.sleep(2)
        spent = harness.cpu_ticks(pid) - ticks
        held = len(w.sim.calls()) == 2 and not w.sim.journal()[2:]
        hidden = not w.shown()
        w.sim.hold(False)
        self.assertTrue(held, "the chain was not held")
        self.assertTrue(hidden, "the window was shown again meanwhile")
        print(f"{how}: {spent} CPU ticks in 2 s during the chain", file=sys.stderr)
        self.assertLessEqual(spent, 2, f"{how} during a chain: CPU ticks in 2 s")
        self.assertTrue(wait_until(lambda: w.sim.journal().count(STATUS_ENDED) >= 2, 10),
                        f"the chain never ended: {w.sim.journal()}")
        took = w.start_again()
        self.assertIsNotNone(took, f"not back and active ({how})")
        self.assertLessEqual(took, BACK_WITHIN, f"came back after {took:.2f} s")
        self.assertTrue(wait_until(lambda: screen.grab(w.win).has_red(), 2, 0.1),
                        "back without its notice")

    def cover(self, w):
        """Opens another application's window over ours; once it is active,
        returns it."""
        screen = w.screen
        x, y, width, height = screen.geometry(w.win)
        other = screen.root.create_window(x - 50, y - 50, width + 100, height + 100, 0,
                                          screen.d.screen().root_depth,
                                          background_pixel=screen.d.screen().black_pixel)
        self.addCleanup(other.destroy)
        other.set_wm_name("Other")
        other.map()
        screen.d.sync()
        self.assertTrue(wait_until(lambda: screen.active_window() == other.id, 3),
                        "the other window never became active")
        order = screen.stacking()
        self.assertLess(order.index(screen.frame_of(w.win).id),
                        order.index(screen.frame_of(other).id), "ours was not covered")
        return other

    def test_maximised_and_restored(self):
        # Maximised, the larger window is drawn whole: its buttons span the
        # width and its corners are painted. Restored, 450×450 again. The
        # same during a chain, when the frames between changes draw only the
        # spinner's square.
        w = OnKWinWindow(self)
        bg = w.settle().background()
        screen = w.screen
        for busy in (False, True):
            if busy:
                w.sim.hold()
                self.addCleanup(w.sim.hold, False)
                w.click_button(0)
                self.assertTrue(wait_until(lambda: len(w.sim.calls()) >= 2, 5),
                                "the tap ran no chain")
            for on, fits in ((True, lambda g: min(g) > 600),
                             (False, lambda g: g == (450, 450))):
                with self.subTest(maximised=on, busy=busy):
                    screen.maximise(w.win, on)
                    self.assertTrue(wait_until(lambda: fits(screen.geometry(w.win)[2:]), 3),
                                    f"size {screen.geometry(w.win)[2:]}")
                    self.assert_drawn_whole(w, bg)

    def assert_drawn_whole(self, w, bg):
        """Waits until the window, as two looks a moment apart see it alike,
        is painted to its corners in the background `bg` and shows two
        buttons across its width. Read through strips: the whole of a
        maximised window takes a second to grab."""
        last = [None]

        def whole():
            look = self.strips(w)
            same, last[0] = look == last[0], look
            corners, buttons = look
            return same and corners == [bg] * 4 and len(buttons) == 2
        self.assertTrue(wait_until(whole, 5, 0.2), f"not drawn whole: {last[0]}")

    @staticmethod
    def strips(w):
        """The window's four corner pixels, and the colours of the bands down
        its middle column that are buttons: 20 rows or more of one colour
        that fills at least 60 % of the row through their middle."""
        screen = w.screen
        _, _, width, height = screen.geometry(w.win)
        corners = [screen.grab(w.win, (x, y, 1, 1)).pixels[0]
                   for x in (0, width - 1) for y in (0, height - 1)]
        column = screen.grab(w.win, (width // 2, 0, 1, height)).pixels
        buttons, y = [], 0
        while y < height:
            end = y
            while end < height and column[end] == column[y]:
                end += 1
            if end - y >= 20 and column[y] != corners[0]:
                row = screen.grab(w.win, (0, (y + end) // 2, width, 1)).pixels
                if row.count(column[y]) >= 0.6 * width:
                    buttons.append(column[y])
            y = end
        return corners, buttons


class Plain(OnKWin):
    compose = False


class Composited(OnKWin):
    compose = True


del OnKWin  # only its two modes run

if __name__ == "__main__":
    harness.main()
