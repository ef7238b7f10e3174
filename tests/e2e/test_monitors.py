"""The window opens where the user is: the real tovrik-control on a real X
server with two monitors (Xorg's dummy driver, two RandR outputs of
1280×800 side by side, the first primary; harness/xorg.py), started with
the pointer on one monitor or the other.

    /usr/bin/python3 tests/e2e/test_monitors.py BINARY Bare|KWin

Bare has no window manager: the window is centred on the monitor itself.
KWin runs KWin 5.27 (X11) without compositing, placing a window that asks
for no place in the top-left corner, so that only the program's own request
centres it: its frame is centred on the monitor's work area, first with no
dock, then with a dock along the bottom of the second monitor. In both, a
later start raises the window where it is, wherever the pointer is.
"""

import contextlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WindowUnderTest, X, wait_until  # noqa: E402
from harness.dock import HEIGHT as DOCK_HEIGHT, Dock  # noqa: E402
from harness.xorg import MONITORS, Xorg  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

SIZE = 450
KWINRC = "[Windows]\nPlacement=ZeroCornered\n"
# How long the window may take to stand where it goes, once it is viewable
# (the manager frames it first).
PLACED_WITHIN = 3


def intersection(a, b):
    left, top = max(a[0], b[0]), max(a[1], b[1])
    right, bottom = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return (left, top, right - left, bottom - top) if right > left and bottom > top else None


def inside(rect, area):
    return intersection(rect, area) == tuple(rect)


def middle(monitor):
    return monitor[0] + monitor[2] // 2, monitor[1] + monitor[3] // 2


class OnTwoMonitors(unittest.TestCase):
    """One Xorg for the group, and a KWin on it where `manager` is set."""

    manager = False

    @classmethod
    def setUpClass(cls):
        cls.xorg = Xorg()
        cls.kwin = None
        try:
            if cls.manager:
                cls.kwin = harness.KWin(cls.xorg, kwinrc=KWINRC)
            cls.screen = harness.Screen(cls.xorg)
            cls.desktop = (harness.Managed if cls.manager else harness.Display)(cls.xorg,
                                                                               cls.screen)
        except BaseException:
            if cls.kwin:
                cls.kwin.stop()
            cls.xorg.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()
        if cls.kwin:
            cls.kwin.stop()
        cls.xorg.stop()

    def setUp(self):
        self.assertIsNone(self.xorg.proc.poll(), "Xorg ended:\n" + self.xorg.log())
        if self.kwin:
            self.assertIsNone(self.kwin.proc.poll(), "KWin ended:\n" + self.kwin.log())

    # -- the desk ----------------------------------------------------------
    def pointer_to(self, x, y):
        d = self.screen.d
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        d.sync()
        at = self.screen.root.query_pointer()
        self.assertEqual((at.root_x, at.root_y), (x, y), "the pointer did not move")

    def work_area(self, monitor, dock):
        """Where the window is to be centred: without a manager the monitor;
        with one the monitor within _NET_WORKAREA, without the dock if it
        stands on this monitor."""
        if not self.manager:
            return monitor
        values = self.screen._root_longs("_NET_WORKAREA")
        desktop = self.screen.current_desktop()
        area = monitor
        if len(values) >= 4 * desktop + 4:
            area = intersection(monitor, tuple(values[4 * desktop:4 * desktop + 4])) or monitor
        if dock is not None and intersection(monitor, dock):
            area = (area[0], area[1], area[2], min(area[3], dock[1] - area[1]))
        return area

    # -- the program -------------------------------------------------------
    @contextlib.contextmanager
    def started(self):
        """The program started on the group's desktop, for the block; the
        window under test."""
        w = WindowUnderTest(self, desktop=self.desktop, bus=None, wait=False)
        try:
            try:
                w.wait_window(settle=False)
                yield w
            except AssertionError as e:
                raise AssertionError(f"{e}; its stderr: {w.program.stderr()}") from e
        finally:
            w.program.stop()
            # The next start must not find this window.
            win = getattr(w, "win", None)
            if win is not None:
                wait_until(lambda: self.gone(win), 5)

    def gone(self, win):
        try:
            win.get_attributes()
        except harness.XError:
            return True
        return self.manager and not self.screen.managed(win)

    def frame(self, win):
        """The window as the user sees it, on the screen: its frame."""
        return tuple(self.screen.geometry(self.screen.frame_of(win)))

    def assert_centred(self, win, monitor, dock=None):
        """The frame is centred on the monitor's work area, within a pixel
        or two (the frame's halves), and lies wholly on it."""
        area = self.work_area(monitor, dock)
        centre = area[0] + area[2] / 2, area[1] + area[3] / 2

        def off():
            fx, fy, fw, fh = self.frame(win)
            return max(abs(fx + fw / 2 - centre[0]), abs(fy + fh / 2 - centre[1]))
        wait_until(lambda: off() <= 2, PLACED_WITHIN)
        frame = self.frame(win)
        self.assertLessEqual(off(), 2, f"frame at {frame}, not centred on {area} "
                             f"(the monitor {monitor}); the window at "
                             f"{self.screen.geometry(win)}")
        self.assertTrue(inside(frame, area), f"frame at {frame}, not wholly on {area}")
        _, _, width, height = self.screen.geometry(win)
        self.assertEqual((width, height), (SIZE, SIZE))
        if not self.manager:
            # Centred to the pixel, the left-over pixel right and down.
            self.assertEqual(frame[:2], (area[0] + (area[2] - SIZE) // 2,
                                         area[1] + (area[3] - SIZE) // 2))

    # -- the cases ---------------------------------------------------------
    def test_opens_on_the_monitor_with_the_pointer(self):
        # Started with the pointer near the middle of either monitor, or in
        # its far corner: the window is centred on that monitor.
        for n, monitor in enumerate(MONITORS, 1):
            x, y = middle(monitor)
            for where, pointer in (("middle", (x + 100, y - 100)),
                                   ("far corner", (monitor[0] + monitor[2] - 1,
                                                   monitor[1] + monitor[3] - 1))):
                with self.subTest(monitor=n, pointer=where):
                    self.pointer_to(*pointer)
                    with self.started() as w:
                        self.assert_centred(w.win, monitor)

    def test_a_later_start_raises_it_where_it_is(self):
        # Opened on the first monitor, then (under a manager) moved by the
        # user to the second and covered; a later start with the pointer on
        # the other monitor brings it to the front where it is.
        first, second = MONITORS
        self.pointer_to(*middle(first))
        with self.started() as w:
            self.assert_centred(w.win, first)
            self.raised_in_place(w)

    def raised_in_place(self, w):
        first, second = MONITORS
        win = w.win
        screen = self.screen
        if self.manager:
            # Dragged as a pager moves it (_NET_MOVERESIZE_WINDOW, x and y).
            screen._root_message(win, "_NET_MOVERESIZE_WINDOW",
                                 [1 | 1 << 8 | 1 << 9 | 2 << 12, second[0] + 200, 100, 0, 0])
            self.assertTrue(wait_until(lambda: inside(self.frame(win), second), 3),
                            f"the manager did not move the window: {self.frame(win)}")
        before = self.frame(win)
        other = self.cover(win)
        self.pointer_to(*middle(first if self.manager else second))
        again = w.start_another(timeout=5)
        self.assertEqual(again.rc, 0, "exit status of the later start")
        order = lambda: screen.stacking()  # noqa: E731
        self.assertTrue(wait_until(lambda: order().index(screen.frame_of(win).id)
                                   > order().index(screen.frame_of(other).id), 3),
                        "the later start did not raise the window")
        if self.manager:
            self.assertTrue(wait_until(lambda: screen.active_window() == win.id, 3),
                            "the later start did not activate the window")
        self.assertEqual(self.frame(win), before, "the later start moved the window")

    def cover(self, win):
        """Another window over ours; under a manager, active once mapped."""
        screen = self.screen
        x, y, width, height = self.frame(win)
        scr = screen.d.screen()
        other = screen.root.create_window(x - 20, y - 20, width + 40, height + 40, 0,
                                          scr.root_depth, background_pixel=scr.black_pixel)
        self.addCleanup(other.destroy)
        other.set_wm_name("Other")
        other.map()
        screen.d.sync()
        if self.manager:
            self.assertTrue(wait_until(lambda: screen.active_window() == other.id, 3),
                            "the other window never became active")
        self.assertTrue(wait_until(
            lambda: screen.stacking().index(screen.frame_of(win).id)
            < screen.stacking().index(screen.frame_of(other).id), 3), "ours was not covered")
        return other


class Bare(OnTwoMonitors):
    manager = False


class KWin(OnTwoMonitors):
    manager = True

    def test_dock_on_the_second_monitor(self):
        # A dock along the bottom of the second monitor only: there the
        # window is centred above it; on the first, on that monitor's part
        # of the work area.
        first, second = MONITORS
        dock = Dock(self.xorg, span=(second[0], second[2]))
        self.addCleanup(dock.stop)
        dock_rect = (second[0], second[1] + second[3] - DOCK_HEIGHT, second[2], DOCK_HEIGHT)
        for n, monitor in ((2, second), (1, first)):
            with self.subTest(monitor=n):
                self.pointer_to(*middle(monitor))
                with self.started() as w:
                    self.assert_centred(w.win, monitor, dock_rect)
                    frame = self.frame(w.win)
                    self.assertIsNone(intersection(frame, dock_rect),
                                      f"frame at {frame}, over the dock")


del OnTwoMonitors  # only its two desks run

if __name__ == "__main__":
    harness.main()
