"""The busy window's partial present: while a chain runs, a frame that only
steps the spinner shows the spinner's square alone, and such frames come at
most 30 a second. The X server says what each frame changed: a DAMAGE
object on the program's window reports every rectangle drawn into it, with
the server's time.

    /usr/bin/python3 tests/e2e/test_partial_present.py BINARY [unittest arguments]
"""

import os
import select
import signal
import sys
import unittest

from Xlib import display as xdisplay
from Xlib.ext import damage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import results  # noqa: E402
from harness import wait_until  # noqa: E402

BINARY = None
# The spinner's frame rate: at most this many frames in any second of the
# server's time, give or take the one that opens the second.
BUSY_FPS = 30
# How much of the busy time is looked at: enough seconds for the rate.
STEADY_MS = 2000


class DamageLog:
    """Every rectangle drawn into one window, as the X server reports it
    (DamageReportRawRectangles): (server time in ms, x, y, width, height),
    relative to the window."""

    def __init__(self, xvfb, window_id):
        self.d = xdisplay.Display(xvfb.name)
        # The extension takes no request before its version is agreed.
        self.d.damage_query_version()
        self.notify = self.d.query_extension(damage.extname).first_event + damage.DamageNotifyCode
        window = self.d.create_resource_object("window", window_id)
        window.damage_create(damage.DamageReportRawRectangles)
        self.d.sync()
        self.rects = []

    def pump(self, seconds=0.05):
        """Takes in what the server has reported, waiting `seconds` for more."""
        select.select([self.d], [], [], seconds)
        for _ in range(self.d.pending_events()):
            event = self.d.next_event()
            if event.type == self.notify:
                a = event.area
                self.rects.append((event.timestamp, a.x, a.y, a.width, a.height))

    def close(self):
        self.d.close()


def most_in_a_second(times):
    """The most of these server times (ms) that fall into one second."""
    best, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] >= 1000:
            first += 1
        best = max(best, last - first + 1)
    return best


def changed_box(before, after):
    """The box (x0, y0, x1, y1) of the pixels that differ, or None."""
    xs, ys = [], []
    for i, (a, b) in enumerate(zip(before.pixels, after.pixels)):
        if a != b:
            ys.append(i // before.width)
            xs.append(i % before.width)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


class PartialPresent(unittest.TestCase):
    def test_busy_frames_show_the_spinners_square(self):
        w = harness.WindowUnderTest(self, binary=BINARY)
        log = DamageLog(w.xvfb, w.win.id)
        self.addCleanup(log.close)
        width, height = w.screen.geometry(w.win)[2:]
        # The authentication lasts until the test has seen enough.
        w.sim.hold()
        self.addCleanup(w.sim.hold, False)
        w.click_button(0)
        self.assertTrue(wait_until(lambda: not w.idle(), 10), "the window never became busy")

        # The frames that took in the change (the button now a spinner) are
        # whole; the first smaller one is the spinner's first step alone.
        start = 0

        def first_step():
            nonlocal start
            log.pump()
            for i, (_, _, _, rw, rh) in enumerate(log.rects[start:], start):
                if rw * rh < width * height:
                    start = i
                    return True
            return False
        self.assertTrue(wait_until(first_step, 10, 0), f"no partial frame: {log.rects}")
        square = log.rects[start][1:]
        x, y, sw, sh = square
        before = w.grab()

        def enough():
            log.pump()
            return log.rects[-1][0] - log.rects[start][0] >= STEADY_MS
        self.assertTrue(wait_until(enough, 30, 0), "the busy window stopped drawing")
        after = w.grab()
        self.assertFalse(w.idle(), "the chain ended while held")
        steps = log.rects[start:]
        w.sim.hold(False)
        self.assertTrue(wait_until(w.idle, 10), "the window never became idle")

        # Each frame while busy is the same square, where the tapped button is.
        self.assertEqual({r[1:] for r in steps}, {square}, "a busy frame drew more")
        self.assertLessEqual(abs(sw - sh), 1, f"not a square: {square}")
        _, top, bottom, _ = w.parts["buttons"][0]
        self.assertTrue(0 <= x and x + sw <= width and top - 2 <= y and y + sh <= bottom + 2,
                        f"{square} is not on the tapped button ({top}..{bottom})")
        # The spinner turns, and only inside that square.
        box = changed_box(before, after)
        self.assertIsNotNone(box, "the spinner did not turn")
        self.assertTrue(x <= box[0] and y <= box[1] and box[2] <= x + sw and box[3] <= y + sh,
                        f"pixels changed at {box}, outside the square {square}")
        # At most 30 a second, and there were frames to count.
        times = [r[0] for r in steps]
        span = (times[-1] - times[0]) / 1000
        self.assertGreaterEqual(len(times), 10, f"{len(times)} frames in {span:.1f} s")
        self.assertLessEqual(most_in_a_second(times), BUSY_FPS + 1,
                             f"{len(times)} frames in {span:.1f} s")
        print(f"busy: {len(times)} frames of {sw}x{sh} in {span:.2f} s, at most "
              f"{most_in_a_second(times)} in a second", file=sys.stderr)
        self.assertEqual(w.close(10), 0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
