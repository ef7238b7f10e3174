"""The accent colour on the buttons and the spinner: the real tovrik-control
under Debian's real xsettingsd (or none), its first button hovered, pressed
and then, its chain held at the authentication, busy. The hovered face is
the plain face moved 18 % of the way to the accent, the pressed one 35 %;
the spinner is drawn in the accent itself. The accent is Qt/ActiveColor
(Qt/DarkActiveColor in the dark palette), #0081FF without one.

    /usr/bin/python3 tests/e2e/test_accent.py BINARY [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Bare, WindowUnderTest, X, wait_until  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

DEFAULT_ACCENT = 0x0081FF
LIGHT_FACE, DARK_FACE = 0xE6E6E6, 0x3A3A3A
HOVER_TINT, PRESS_TINT = 0.18, 0.35
# Pixels of the accent itself that the spinner's stroke shows at least.
SPINNER_PIXELS = 10


def mix(face, accent, t):
    """`face` moved by `t` towards `accent`, each channel rounded."""
    out = 0
    for shift in (16, 8, 0):
        a, b = (face >> shift) & 255, (accent >> shift) & 255
        out |= min(255, max(0, int(a + (b - a) * t + 0.5))) << shift
    return out


def near(a, b, slack=1):
    return all(abs(((a >> s) & 255) - ((b >> s) & 255)) <= slack for s in (16, 8, 0))


class Accent(unittest.TestCase):
    # name, the desktop's settings (None: no settings manager), the plain
    # face, the accent
    CASES = [
        ("no settings manager", None, LIGHT_FACE, DEFAULT_ACCENT),
        ("light, Qt/ActiveColor", {"Qt/ActiveColor": "#C0307A"}, LIGHT_FACE, 0xC0307A),
        ("dark, Qt/DarkActiveColor",
         {"Net/ThemeName": "deepin-dark", "Qt/ActiveColor": "#C0307A",
          "Qt/DarkActiveColor": "#E0A010"}, DARK_FACE, 0xE0A010),
    ]

    def test_hovered_pressed_and_spinner(self):
        for name, settings, face, accent in self.CASES:
            with self.subTest(name):
                self.check(settings, face, accent)

    @staticmethod
    def wait_face(w, want):
        """Waits until the first button's face is `want`; the faces seen last."""
        seen = []

        def shown():
            seen[:] = w.button_colours(w.grab())
            return near(seen[0], want)
        return wait_until(shown, 10), ["#%06X" % f for f in seen]

    def accent_pixels(self, img, band, accent):
        _, y0, y1, _ = band
        return sum(1 for v in img.crop(0, y0, img.width, y1).pixels if near(v, accent))

    def check(self, settings, face, accent):
        w = WindowUnderTest(self, desktop=Bare(xsettings=settings))
        hovered, pressed = mix(face, accent, HOVER_TINT), mix(face, accent, PRESS_TINT)
        img = w.grab()
        self.assertEqual(w.button_colours(img), [face, face], "the plain faces")
        self.assertFalse(any(near(v, accent) for v in img.pixels), "the accent shown while idle")

        d = w.screen.d
        x, y = w.button_spot(0)
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        d.sync()
        ok, seen = self.wait_face(w, hovered)
        self.assertTrue(ok, f"the hovered face is not #{hovered:06X}: {seen}")
        self.assertEqual(seen[1], "#%06X" % face, "the other button changed with the hover")

        # The authentication lasts until the spinner has been seen.
        w.sim.hold()
        self.addCleanup(w.sim.hold, False)
        xtest.fake_input(d, X.ButtonPress, 1)
        d.sync()
        ok, seen = self.wait_face(w, pressed)
        xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
        self.assertTrue(ok, f"the pressed face is not #{pressed:06X}: {seen}")
        self.assertEqual(seen[1], "#%06X" % face, "the other button changed with the press")

        self.assertTrue(wait_until(lambda: not w.idle(), 10), "the tap started no chain")
        buttons = w.parts["buttons"]
        spinner = wait_until(
            lambda: (lambda img: img if self.accent_pixels(img, buttons[0], accent)
                     >= SPINNER_PIXELS else None)(w.grab()), 10)
        self.assertIsNotNone(spinner, f"no spinner in #{accent:06X} on the tapped button")
        self.assertEqual(self.accent_pixels(spinner, buttons[1], accent), 0,
                         "the accent on the other button")
        self.assertFalse(w.idle(), "the chain ended while held")
        w.sim.hold(False)
        self.assertTrue(wait_until(w.idle, 10), "the window never became idle")


if __name__ == "__main__":
    harness.main()
