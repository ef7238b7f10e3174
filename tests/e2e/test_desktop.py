"""The desktop's settings, from Debian's real xsettingsd: the theme, the
accent colour, the font size.

    /usr/bin/python3 tests/e2e/test_desktop.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Bare, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import START_ON, STATUS_TEXTS, VERSION_25, VERSION_TEXTS  # noqa: E402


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
        w = WindowUnderTest(self, desktop=Bare(xsettings={"Net/ThemeName": "deepin-dark"}))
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
        w = WindowUnderTest(self, desktop=Bare(xsettings={"Qt/ActiveColor": "#%06X" % accent}))
        self.assertNotIn(accent, w.grab().pixels, "accent shown without focus")
        w.screen.focus(w.win)
        w.screen.key("Down")
        ring = wait_until(lambda: w.grab().pixels.count(accent) > 100, 2)
        self.assertIsNotNone(ring, "no focus ring in the accent colour")

    def test_font_size_from_the_desktop(self):
        heights = {}
        for points in ("10.5", "15"):
            w = WindowUnderTest(self, desktop=Bare(xsettings={"Qt/FontPointSize": points}))
            _, y0, y1, _ = w.parts["above"][0]
            heights[points] = y1 - y0
        self.assertGreaterEqual(heights["15"], heights["10.5"] * 1.25,
                                f"state line heights {heights}")


if __name__ == "__main__":
    harness.main()
