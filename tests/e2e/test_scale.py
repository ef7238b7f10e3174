"""HiDPI: the real tovrik-control at content scales of 1.5 and 2 (Xft.dpi in
the display's X resources, as deepin's settings daemon sets them), on a bare
X server and under KWin 5.27 (X11): the window's size, its buttons' height
and its text's height follow the scale, and its lines read as they should.

    /usr/bin/python3 tests/e2e/test_scale.py BINARY Bare|KWin [unittest arguments]
"""

import contextlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Bare, Managed, WindowUnderTest  # noqa: E402
from harness.expected import START_ON, STATUS_TEXTS, VERSION_25, VERSION_TEXTS  # noqa: E402

# Xft.dpi and the content scale it gives.
SCALES = [(144, 1.5), (192, 2.0)]
# The window's size and a button's height at scale 1, in pixels.
SIZE, BUTTON_HEIGHT = 450, 36
# A line's ink grows with the scale: in height within this share (hinting
# rounds each glyph's height on its own, by a pixel of some 14) and in width
# within the closer one (the advances of a whole line add up).
HEIGHT_SLACK, WIDTH_SLACK = 0.12, 0.03


def ink_width(img, band):
    """From the first to the last column of a band that is not background."""
    _, y0, y1, _ = band
    bg = img.background()
    line = img.crop(0, y0, img.width, y1)
    columns = [x for x in range(line.width)
               if any(line.pixels[y * line.width + x] != bg for y in range(line.height))]
    return columns[-1] + 1 - columns[0]


def measures(img, bands):
    """Height and ink width of each band."""
    return [(band[2] - band[1], ink_width(img, band)) for band in bands]


class AtScales:
    """The window at each scale against the same window at scale 1."""

    def desktop(self, dpi):
        raise NotImplementedError

    def test_sizes_follow_the_scale(self):
        one = WindowUnderTest(self, desktop=self.desktop(96))
        self.assertEqual(len(one.parts["above"]), 2, f"lines above the buttons: {one.parts}")
        base = measures(one.grab(), one.parts["above"])
        one.program.stop()
        for dpi, scale in SCALES:
            with self.subTest(scale=scale):
                w = WindowUnderTest(self, desktop=self.desktop(dpi))
                # Ended before the next start even when a check fails: a
                # later start on the display would only bring it forward.
                try:
                    _, _, width, height = w.screen.geometry(w.win)
                    self.assertEqual((width, height), (round(SIZE * scale),) * 2, "window size")
                    img = w.grab()
                    parts = w.layout(img)
                    for _, y0, y1, _ in parts["buttons"]:
                        self.assertLessEqual(abs((y1 - y0) - BUTTON_HEIGHT * scale), 2,
                                             f"button {y1 - y0} px high")
                    self.assertEqual(len(parts["above"]), 2, f"lines above the buttons: {parts}")
                    lines = measures(img, parts["above"])
                    for (high, wide), (high_one, wide_one) in zip(lines, base):
                        self.assertLessEqual(abs(high / high_one - scale), scale * HEIGHT_SLACK,
                                             f"a line {high} px high, {high_one} px at scale 1")
                        self.assertLessEqual(abs(wide / wide_one - scale), scale * WIDTH_SLACK,
                                             f"a line {wide} px wide, {wide_one} px at scale 1")
                    w.assert_reads(img, 0, STATUS_TEXTS, START_ON, "state line")
                    w.assert_reads(img, 1, VERSION_TEXTS, VERSION_25, "version line")
                    self.assert_on_screen(w)
                finally:
                    w.program.stop()

    def assert_on_screen(self, w):
        x, y, width, height = w.desktop.placed(w)
        self.assertTrue(x >= 0 and y >= 0 and x + width <= harness.SCREEN_W
                        and y + height <= harness.SCREEN_H,
                        f"the window at {(x, y, width, height)} is not wholly on screen")


class BareScale(AtScales, unittest.TestCase):
    """An Xvfb of each window's own with that Xft.dpi."""

    def desktop(self, dpi):
        return Bare(dpi=dpi)


class KWinScale(AtScales, unittest.TestCase):
    """One KWin for the group; Xft.dpi changed between the starts."""

    @classmethod
    def setUpClass(cls):
        # Each server started is stopped again, also when a later one fails.
        with contextlib.ExitStack() as started:
            cls.xvfb = harness.Xvfb()
            started.callback(cls.xvfb.stop)
            cls.kwin = harness.KWin(cls.xvfb)
            started.callback(cls.kwin.stop)
            cls.screen = harness.Screen(cls.xvfb)
            started.callback(cls.screen.close)
            cls.screen.park_pointer()
            cls.servers = started.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls.servers.close()

    def setUp(self):
        self.assertIsNone(self.kwin.proc.poll(), "KWin ended:\n" + self.kwin.log())

    def desktop(self, dpi):
        subprocess.run(["xrdb", "-display", self.xvfb.name, "-merge"],
                       input=f"Xft.dpi: {dpi}\n", text=True, check=True)
        return Managed(self.xvfb, self.screen)


if __name__ == "__main__":
    harness.main()
