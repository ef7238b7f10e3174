"""Renders the program's SVG icon at several sizes and writes their pixels as
C++ arrays, for the window icon that X11 window managers read from
_NET_WM_ICON. Run by the build:

    icon-pixels.py RSVG_CONVERT ICON.svg OUTPUT.cpp SIZE...

rsvg-convert writes PNG only; the PNGs it writes (8-bit RGBA, not interlaced)
are decoded here with zlib, so the build needs no image library.
"""

import struct
import subprocess
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def render(rsvg_convert, svg, size):
    return subprocess.run([rsvg_convert, "--width", str(size), "--height", str(size),
                           "--format", "png", svg],
                          check=True, stdout=subprocess.PIPE).stdout


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_rgba(png):
    """The image's width, height and RGBA bytes, row by row, not premultiplied."""
    if not png.startswith(PNG_SIGNATURE):
        sys.exit("icon-pixels: rsvg-convert wrote no PNG")
    pos, idat, header = len(PNG_SIGNATURE), b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        sys.exit("icon-pixels: PNG without a header")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        sys.exit(f"icon-pixels: PNG of depth {depth}, colour type {colour}, "
                 f"interlace {interlace}; expected 8-bit RGBA, not interlaced")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif kind != 0:
                sys.exit(f"icon-pixels: unknown PNG filter {kind}")
        out += line
        prev = line
    return width, height, bytes(out)


def main():
    rsvg_convert, svg, output = sys.argv[1:4]
    sizes = sorted(int(s) for s in sys.argv[4:])
    parts = [f"// Made by cmake/icon-pixels.py from {svg.rsplit('/', 1)[-1]}; "
             "not to be edited.\n",
             '#include "ui/x11/icon.h"\n\nnamespace ui::detail {\n\nnamespace {\n']
    for size in sizes:
        width, height, rgba = decode_rgba(render(rsvg_convert, svg, size))
        if (width, height) != (size, size):
            sys.exit(f"icon-pixels: asked for {size}x{size}, got {width}x{height}")
        parts.append(f"\nconst unsigned char kIcon{size}[] = {{\n")
        for row in range(0, len(rgba), 32):
            parts.append(",".join(str(v) for v in rgba[row:row + 32]) + ",\n")
        parts.append("};\n")
    parts.append("\n} // namespace\n\nstd::span<const IconImage> iconImages() {\n"
                 "    static constexpr IconImage kImages[] = {\n")
    for size in sizes:
        parts.append(f"        {{{size}, kIcon{size}}},\n")
    parts.append("    };\n    return kImages;\n}\n\n} // namespace ui::detail\n")
    with open(output, "w") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
