"""A window's pixels: Image with its layout in bands, colour measures, and
OCR of one line (Tesseract, its readings cached) matched to the nearest of
the texts expected."""

import hashlib
import os
import re
import subprocess
import tempfile
from collections import Counter


class Image:
    """A window's pixels as 0xRRGGBB integers, row by row."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    def row(self, y, x0=0, x1=None):
        x1 = self.width if x1 is None else x1
        return self.pixels[y * self.width + x0:y * self.width + x1]

    def crop(self, x0, y0, x1, y1):
        px = []
        for y in range(y0, y1):
            px.extend(self.row(y, x0, x1))
        return Image(x1 - x0, y1 - y0, px)

    def background(self):
        return Counter(self.pixels).most_common(1)[0][0]

    def red_box(self):
        """Bounding box (x0, y0, x1, y1) of the notice-red pixels, or None."""
        reds = {v for v in set(self.pixels) if is_red(v)}
        if not reds:
            return None
        xs, ys = [], []
        for i, v in enumerate(self.pixels):
            if v in reds:
                xs.append(i % self.width)
                ys.append(i // self.width)
        return min(xs), min(ys), max(xs) + 1, max(ys) + 1

    def has_red(self):
        return any(is_red(v) for v in set(self.pixels))

    def layout(self):
        """Splits the window into horizontal bands. A band whose rows are
        mostly one colour other than the background is a full-width button;
        any other band of non-background rows is a line of text. Returns a list
        of (kind, y0, y1, colour) from the top."""
        bg = self.background()
        kinds = []
        for y in range(self.height):
            row = self.row(y)
            colour, count = Counter(row).most_common(1)[0]
            if colour != bg and count > self.width * 0.6:
                kinds.append(("button", colour))
            elif any(v != bg for v in row[4:-4]):
                kinds.append(("text", None))
            else:
                kinds.append((None, None))
        bands = []
        y = 0
        while y < self.height:
            kind, colour = kinds[y]
            if kind is None:
                y += 1
                continue
            y0 = y
            colours = Counter()
            while y < self.height and kinds[y][0] == kind:
                if kinds[y][1] is not None:
                    colours[kinds[y][1]] += 1
                y += 1
            fill = colours.most_common(1)[0][0] if colours else None
            # Thinner "buttons" are frame lines at the window's edges.
            if kind == "text" or y - y0 >= 8:
                bands.append((kind, y0, y, fill))
        return bands

    def trimmed(self, edge=3, pad=4):
        """The columns that hold ink, leaving out frame lines at the edges."""
        bg = self.background()
        cols = [x for x in range(edge, self.width - edge)
                if any(self.pixels[y * self.width + x] != bg for y in range(self.height))]
        if not cols:
            return self
        return self.crop(max(0, cols[0] - pad), 0, min(self.width, cols[-1] + 1 + pad),
                         self.height)

    def to_ppm(self, path):
        rgb = bytearray()
        for v in self.pixels:
            rgb += bytes(((v >> 16) & 255, (v >> 8) & 255, v & 255))
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height))
            f.write(rgb)

    def save_png(self, path):
        ppm = path + ".ppm"
        self.to_ppm(ppm)
        subprocess.run(["convert", ppm, path], check=True)
        os.remove(ppm)


def luminance(v):
    """Relative luminance (0 to 1) of a 0xRRGGBB colour."""
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (v >> 16) & 255, (v >> 8) & 255, v & 255
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def contrast(a, b):
    """WCAG contrast ratio of two 0xRRGGBB colours."""
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def is_red(v):
    return (v >> 16) & 255 > 200 and (v >> 8) & 255 < 60 and v & 255 < 60


def ocr(image, lang="chi_sim+eng", enlarge=3):
    """Tesseract's reading of a one-line crop: trimmed to its ink, padded,
    enlarged and turned black on white first."""
    image = image.trimmed()
    bg = image.background()
    # Light text on a dark theme is turned dark on light; the grey scale is
    # stretched so that the ink is black whatever the theme's text colour.
    dark = luminance(bg) < 0.5
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "line.ppm")
        big = os.path.join(tmp, "line.png")
        image.to_ppm(src)
        convert = (["convert", src, "-bordercolor", "#%06x" % bg,
                    "-border", "10", "-colorspace", "Gray"]
                   + (["-negate"] if dark else [])
                   + ["-normalize", "-filter", "Catrom",
                      "-resize", f"{enlarge * 100}%", "-threshold", "60%", big])
        tesseract = ["tesseract", big, "stdout", "-l", lang, "--psm", "7"]
        with open(src, "rb") as f:
            key = _ocr_key(f.read(), convert[2:-1] + tesseract[2:])
        text = _ocr_cached(key)
        if text is None:
            subprocess.run(convert, check=True)
            out = subprocess.run(tesseract, capture_output=True, text=True)
            text = out.stdout.strip()
            if out.returncode == 0:
                _ocr_keep(key, text)
        return text


# Readings are remembered by the crop's pixels and the steps' arguments and
# tools: the same pixels read the same, and loading the Chinese model costs
# most of a second of CPU each time. Kept under $TOVRIK_CACHE/ocr (else
# ~/.cache/tovrik-control/ocr) for later runs.
_ocr_tools = None


def _ocr_key(pixels, args):
    global _ocr_tools
    if _ocr_tools is None:
        _ocr_tools = "\0".join(
            subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
            .split("\n")[0] for tool in ("convert", "tesseract"))
    return hashlib.sha256("\0".join([_ocr_tools] + args + [""]).encode() + pixels).hexdigest()


def _ocr_dir():
    base = os.environ.get("TOVRIK_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tovrik-control")
    return os.path.join(base, "ocr")


def _ocr_cached(key):
    try:
        with open(os.path.join(_ocr_dir(), key), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def _ocr_keep(key, text):
    try:
        os.makedirs(_ocr_dir(), exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=_ocr_dir(),
                                         delete=False) as f:
            f.write(text)
        os.replace(f.name, os.path.join(_ocr_dir(), key))
    except OSError:
        pass  # an unwritable cache only costs the time


def distance(a, b):
    """Levenshtein distance: glyphs misread, missing or extra."""
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def allowed_misreads(text):
    """OCR of these small CJK glyphs misreads one in ten or so (启 as 后)."""
    return 1 + len(normalise(text)) // 10


def read_as(image, candidates, enlargements=(3, 2, 4)):
    """Reads a one-line crop and tells which of the candidate texts it is
    nearest to: (candidate, edit distance, raw readings). Picking the nearest
    of the texts the window can show tolerates a misread glyph and still tells
    them apart; the distance bound catches a text that is none of them."""
    readings, best = [], (None, 1 << 30)
    for enlarge in enlargements:
        raw = ocr(image, enlarge=enlarge)
        readings.append(raw)
        for c in candidates:
            d = distance(normalise(raw), normalise(c))
            if d < best[1]:
                best = (c, d)
        if best[1] <= allowed_misreads(best[0]):
            break
    return best[0], best[1], readings


def normalise(text):
    """Folds what OCR reads unreliably: white space, colon widths, case."""
    text = re.sub(r"\s+", "", text)
    return text.replace("：", ":").replace("，", ",").replace("！", "!").lower()
