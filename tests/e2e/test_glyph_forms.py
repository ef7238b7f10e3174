"""Han glyph forms on screen: the real tovrik-control in zh_CN, zh_TW and
zh_HK draws its texts with the face of Noto Sans CJK for the texts' region
(SC, TC, HK). Each Han character of the lines above the buttons, rendered by
every regional face of the collection as the program's FreeType builder
renders it (tovrik-e2e-glyphs), is looked for in the window's pixels: where
the faces' forms differ, the region's face must match the window almost
exactly and better than each of the others.

    /usr/bin/python3 tests/e2e/test_glyph_forms.py BINARY LOCPATH [unittest arguments]
"""

import gettext
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Bare, WindowUnderTest  # noqa: E402
from harness.expected import TITLE  # noqa: E402

LOCPATH = None
COLLECTION = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
REGIONS = ("SC", "TC", "HK", "JP", "KR")
# The normal text size at scale 1 (10.5 pt at 96 dpi).
TEXT_PX = 14
# The light palette's background and text: a pixel's coverage lies between.
BACKGROUND, INK = 0xF8F8F8, 0x414D68
# Two forms differ where this many pixels differ by over a quarter.
DIFFERENT_PIXELS = 8
# The region's glyph: at most this much coverage (in whole pixels) off the
# window's, which a glyph drawn from the same rasterisation is (blending
# rounds by 1/255 at most); another region's form is several pixels off.
SAME_GLYPH = 1.5


def glyphs(region, text):
    """{character: (width, rows, coverage rows)} of `text` in the region's
    face, as the program's FreeType builder renders them at TEXT_PX."""
    tool = os.environ["TOVRIK_E2E_GLYPHS"]
    out = subprocess.run([tool, COLLECTION, f"Noto Sans CJK {region}", str(TEXT_PX), text],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    found, i = {}, 0
    while i < len(out):
        code, width, rows = map(int, out[i].split())
        found[chr(code)] = (width, rows, [bytes.fromhex(r) for r in out[i + 1:i + 1 + rows]])
        i += 1 + rows
    return found


def differing(a, b):
    """Pixels at which two renderings of a character differ by over 64."""
    if a[:2] != b[:2]:
        return a[0] * a[1] + b[0] * b[1]
    return sum(1 for ra, rb in zip(a[2], b[2]) for x, y in zip(ra, rb) if abs(x - y) > 64)


def coverage(img):
    """The window's pixels as coverage (0 to 255) of the text colour over
    the background, rows of floats."""
    channels = [((BACKGROUND >> s) & 255, (INK >> s) & 255) for s in (16, 8, 0)]
    span = sum(bg - ink for bg, ink in channels)

    def of(v):
        return 255 * sum(bg - ((v >> s) & 255)
                         for (bg, _), s in zip(channels, (16, 8, 0))) / span
    return [[of(v) for v in img.row(y)] for y in range(img.height)]


def best_match(window, glyph):
    """The least coverage difference (in whole pixels) of the glyph placed
    anywhere in the window's rows: only where its fullest pixel lands on
    ink, which leaves a few places to compare whole."""
    width, rows, bitmap = glyph
    height = len(window)
    span = len(window[0]) if window else 0
    full = max((bitmap[y][x], y, x) for y in range(rows) for x in range(width))
    _, fy, fx = full
    best = None
    for top in range(0, height - rows + 1):
        line = window[top + fy]
        for left in range(0, span - width + 1):
            if line[left + fx] < 128:
                continue
            total = 0.0
            for y in range(rows):
                got, want = window[top + y], bitmap[y]
                for x in range(width):
                    total += abs(got[left + x] - want[x])
                if best is not None and total >= best:
                    break
            if best is None or total < best:
                best = total
    return None if best is None else best / 255


# deepin's own font setting: a family of one region, whose collection holds
# the others' faces too.
DEEPIN_FONT = {"Gtk/FontName": "Noto Sans CJK SC 10.5"}


class GlyphForms(unittest.TestCase):
    # the language's environment, catalog (None: the texts as written),
    # the texts' region
    LOCALES = [
        ({"LANG": "zh_CN.UTF-8"}, None, "SC"),
        ({"LANG": "zh_TW.UTF-8"}, "zh_TW", "TC"),
        ({"LANG": "zh_HK.UTF-8"}, "zh_HK", "HK"),
        # The forms follow the catalog that LANGUAGE picks, not the locale.
        ({"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_HK:zh_TW"}, "zh_HK", "HK"),
        ({"LANG": "zh_TW.UTF-8", "LANGUAGE": "zh_CN:zh_TW"}, None, "SC"),
    ]

    def test_without_a_desktop_font(self):
        for env, language, region in self.LOCALES:
            with self.subTest(**env):
                self.check(env, language, region, None)

    def test_under_deepins_font_setting(self):
        for env, language, region in self.LOCALES[:3]:
            with self.subTest(**env):
                self.check(env, language, region, DEEPIN_FONT)

    def check(self, env, language, region, xsettings):
        title = TITLE
        if language is not None:
            path = os.path.join(os.path.dirname(harness.binary()), "locale", language,
                                "LC_MESSAGES", "tovrik-control.mo")
            with open(path, "rb") as f:
                title = gettext.GNUTranslations(f).gettext(TITLE)
        w = WindowUnderTest(self, desktop=Bare(xsettings=xsettings), title=title,
                            env=dict(env, LOCPATH=LOCPATH))
        lines = [w.text(0), w.text(1)]
        han = "".join(sorted({c for c in "".join(lines) if "\u4e00" <= c <= "\u9fff"}))
        self.assertTrue(han, f"no Han characters in {lines}")
        forms = {r: glyphs(r, han) for r in REGIONS}
        img = w.grab()
        window = coverage(img.crop(0, 0, img.width, w.parts["buttons"][0][1]))
        others_told = set()
        for c in han:
            others = [r for r in REGIONS if r != region
                      and differing(forms[r][c], forms[region][c]) >= DIFFERENT_PIXELS]
            if not others:
                continue
            errors = {r: best_match(window, forms[r][c]) for r in [region] + others}
            self.assertIsNotNone(errors[region], f"{c} ({region}) is nowhere in the window")
            self.assertLessEqual(errors[region], SAME_GLYPH,
                                 f"{c}: the {region} face's form is not what the window drew "
                                 f"(off by {errors})")
            for r in others:
                self.assertTrue(errors[r] is None or errors[r] > 2 * SAME_GLYPH,
                                f"{c}: the window's form matches the {r} face's as well "
                                f"({errors})")
                others_told.add(r)
        # Each other region's face would have been told apart by some
        # character of these lines, so a window drawn with it would fail.
        self.assertEqual(others_told, set(REGIONS) - {region},
                         f"the lines {lines} tell {region} only from {others_told}")


if __name__ == "__main__":
    LOCPATH = os.path.abspath(sys.argv.pop(2))
    harness.main()
