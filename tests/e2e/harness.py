"""Pieces of the on-screen tests: a private Xvfb, a simulated deepin (fake
pkexec and deepin-immutable-writable first on PATH, a release file bind-mounted
over /etc/os-release in a private mount namespace), the real program started
there, and ways to look at and poke its window like a user and a window
manager would."""

import hashlib
import importlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

from Xlib import X, Xatom, display as xdisplay, ext as xext
from Xlib.error import ConnectionClosedError, XError
from Xlib.ext import xtest
from Xlib.protocol import event as xevent

# A Display imports the modules of the server's extensions the first time
# it meets them. Two threads doing that at once (Lasting's cases) can find a
# module imported but not yet set on its package ("module 'Xlib.ext' has no
# attribute 'xinput'"): imported here, before any thread, once.
for _, _module in xext.__extensions__:
    importlib.import_module("Xlib.ext." + _module)

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Tovrik系统控制"
SCREEN_W, SCREEN_H = 1600, 1200


def _die_with_harness():
    """In the child before exec: killed when the harness dies, even by
    SIGKILL (a CTest time-out), so no Xvfb or program outlives it."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns something truthy; returns that or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def terminate(proc, grace):
    """Ends a server of the tests: SIGTERM, so that it cleans up after
    itself, and SIGKILL if it has not ended after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


class Xvfb:
    """An Xvfb of our own on a display number it picks itself; stop() ends
    exactly that process. With `auth` (an authority file holding a cookie)
    only clients that present that cookie may connect."""

    def __init__(self, dpi=None, auth=None, glx=True):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp", "-noreset",
             "+extension" if glx else "-extension", "GLX"]
            + (["-auth", auth] if auth else []),
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=_die_with_harness)
        os.close(write_fd)
        try:
            number = b""
            with os.fdopen(read_fd, "rb") as f:
                while not number.endswith(b"\n"):
                    chunk = f.read(1)
                    if not chunk:
                        raise RuntimeError("Xvfb ended before naming its display")
                    number += chunk
            self.name = ":" + number.decode().strip()
            if dpi is not None:
                subprocess.run(["xrdb", "-display", self.name, "-merge"],
                               input=f"Xft.dpi: {dpi}\n", text=True, check=True)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        # SIGTERM first: Xvfb then removes its lock file and socket in /tmp.
        terminate(self.proc, 2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def release_text(version):
    """A deepin-like release file; version None leaves out VERSION_ID."""
    lines = ['PRETTY_NAME="Deepin 25"', 'NAME="Deepin"']
    if version is not None:
        lines.append(f'VERSION_ID="{version}"')
    lines += ['VERSION="25"', 'VERSION_CODENAME=crimson', 'ID=deepin',
              'HOME_URL="https://www.deepin.org/"']
    return "\n".join(lines) + "\n"


class XSettingsd:
    """Debian's xsettingsd as the display's settings manager, with settings
    given as a dict: str values are strings, int values integers."""

    def __init__(self, xvfb, settings):
        self.xvfb = xvfb
        self.dir = tempfile.mkdtemp(prefix="tovrik-xsettings-")
        self.conf = os.path.join(self.dir, "xsettingsd.conf")
        self._write(settings)
        self.proc = subprocess.Popen(
            ["xsettingsd", "-c", self.conf], env=dict(os.environ, DISPLAY=xvfb.name),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_die_with_harness)
        d = xdisplay.Display(xvfb.name)
        try:
            owned = wait_until(
                lambda: d.get_selection_owner(d.intern_atom("_XSETTINGS_S0")) != X.NONE, 10)
        finally:
            d.close()
        if not owned:
            self.stop()
            raise RuntimeError("xsettingsd never took the settings selection")

    def _write(self, settings):
        with open(self.conf, "w") as f:
            for name, value in settings.items():
                shown = str(value) if isinstance(value, int) else '"%s"' % value
                f.write(f"{name} {shown}\n")

    def update(self, settings):
        """New settings, published as a running manager does (SIGHUP).
        xsettingsd now and then misses a SIGHUP: call reload() again while
        waiting for the change."""
        self._write(settings)
        self.reload()

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SimulatedDeepin:
    """A temporary tree: bin/ with the two fakes, state/ with their state,
    os-release with the release file that the program will see."""

    def __init__(self, writable="false", version="25", release=None, parent=None,
                 setuid_pkexec=None):
        self.root = tempfile.mkdtemp(prefix="tovrik-e2e-", dir=parent)
        self.bin = os.path.join(self.root, "bin")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.bin)
        os.mkdir(self.state)
        for name in ("pkexec", "deepin-immutable-writable"):
            shutil.copy(os.path.join(HERE, "fakes", name), self.bin)
        if setuid_pkexec is not None:
            # The compiled stand-in, setuid root, for a program run as
            # another user; it and the tool are reached through PATH.
            pkexec = os.path.join(self.bin, "pkexec")
            shutil.copy(setuid_pkexec, pkexec)
            os.chown(pkexec, 0, 0)
            os.chmod(pkexec, 0o4755)
            os.chmod(self.root, 0o755)
            os.chmod(self.bin, 0o755)
        self.set_writable(writable)
        self.release = os.path.join(self.root, "os-release")
        text = release if release is not None else release_text(version)
        with open(self.release, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def _flag(self, name, content):
        path = os.path.join(self.state, name)
        if content is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb" if isinstance(content, bytes) else "w") as f:
                f.write(content)

    def _lines(self, name):
        """The lines of a state file the fakes append to; none before the
        first."""
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def set_writable(self, value):
        self._flag("writable", value + "\n")

    def writable(self):
        with open(os.path.join(self.state, "writable")) as f:
            return f.read().strip()

    def report(self, value):
        """Makes the status report carry this value (str, or bytes written as
        they are) whatever the mode."""
        self._flag("report", value)

    def old_report(self, on=True):
        """Makes `status` print the older, invented report shape (a banner,
        then a `Status {` block) instead of deepin 25's."""
        self._flag("old-report", "" if on else None)

    def refuse(self, on=True):
        """pkexec answers 126, as for a dismissed dialog (dismiss's older name)."""
        self._flag("refuse", "" if on else None)

    def dismiss(self, on=True):
        """pkexec answers 126, the dialog dismissed; nothing runs."""
        self._flag("dismiss", "" if on else None)

    def deny(self, on=True):
        """pkexec answers 127, not authorized; nothing runs."""
        self._flag("deny", "" if on else None)

    def delay(self, seconds):
        self._flag("sleep", None if seconds is None else str(seconds))

    def hold(self, on=True):
        """Each pkexec, after its delay, waits until the hold is released:
        an authentication that lasts while the test acts, however slowly a
        loaded machine lets it."""
        self._flag("hold", "" if on else None)

    def work(self, seconds):
        """Makes each switch take this long, printing before and after."""
        self._flag("work", None if seconds is None else str(seconds))

    def linger(self, seconds, subcommands=("enable", "disable")):
        """Makes these subcommands, done, leave a helper behind that keeps
        their stdout open for this long (None: no more helpers)."""
        for name in subcommands:
            self._flag("linger-" + name, None if seconds is None else str(seconds))

    def helpers(self):
        """{pid: whether it ended} of every helper left behind so far."""
        found = {}
        for line in self._lines("helpers"):
            pid, what = line.split()
            found[int(pid)] = what == "ended"
        return found

    def journal(self):
        """The tool's "start ARGS" and "end ARGS" lines, in order."""
        return self._lines("journal")

    def fail(self, subcommand, on=True):
        self._flag("fail-" + subcommand, "" if on else None)

    def answers(self):
        """pkexec's answers ("granted", "dismissed", "denied"), in order."""
        return self._lines("answers")

    def calls(self):
        """Every argument vector pkexec received, in order."""
        directory = os.path.join(self.state, "calls")
        if not os.path.isdir(directory):
            return []
        result = []
        for name in sorted((n for n in os.listdir(directory) if n.isdigit()), key=int):
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read()
            result.append([a.decode() for a in data.split(b"\0")[:-1]])
        return result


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


def cpu_ticks(pid):
    """User and system CPU ticks of a process, all its threads together."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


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


class Program:
    """The real tovrik-control, started under a simulated deepin on an Xvfb,
    with its standard output and error kept in files."""

    def __init__(self, binary, xvfb, sim, env=None, args=(), user=None, terminal=None,
                 launcher=(), tag=""):
        """`launcher`: a command that runs the rest (as root, before `user`
        is taken on); `user`: (uid, gid) to run as instead of ours; `terminal`: the
        slave side of a pseudo-terminal, made the program's controlling
        terminal and stdin, as when started from a shell; `tag`: a suffix
        for the names of its output files, for a start beside another one."""
        self.sim = sim
        # An empty working directory, to see that the program leaves nothing.
        self.cwd = os.path.join(sim.root, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.out_path = os.path.join(sim.root, "stdout" + tag)
        self.err_path = os.path.join(sim.root, "stderr" + tag)
        environment = dict(os.environ)
        # The program's language is the test's to choose, never the runner's:
        # without one it shows its untranslated texts.
        for name in [n for n in environment
                     if n in ("LANG", "LANGUAGE", "LOCPATH") or n.startswith("LC_")]:
            del environment[name]
        environment["PATH"] = sim.bin + os.pathsep + environment.get("PATH", "")
        if xvfb is None:
            environment.pop("DISPLAY", None)
            environment.pop("WAYLAND_DISPLAY", None)
        else:
            environment["DISPLAY"] = xvfb.name
        environment.pop("XAUTHORITY", None)
        # No session bus of the machine's: a test that wants one (and with it
        # the accessibility bus) passes a SessionBus's environment.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            environment.pop(name, None)
        environment.update(env or {})
        # The mount needs root; the program then runs as the user, with the
        # same pid, so that the harness signals the program itself.
        drop = [] if user is None else [
            "setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", "--"]

        def child_setup():
            _die_with_harness()
            if terminal is not None:
                import fcntl
                import termios
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # Not root: a user namespace allows the bind mount as well.
            userns = [] if os.geteuid() == 0 else ["-r"]
            self.proc = subprocess.Popen(
                ["unshare"] + userns + ["-m", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1" /etc/os-release && b=$2 && shift 2 && exec "$b" "$@"',
                 "sh", sim.release] + list(launcher) + drop + [binary] + list(args),
                env=environment, stdin=subprocess.DEVNULL if terminal is None else terminal,
                stdout=out, stderr=err, cwd=self.cwd, start_new_session=True,
                preexec_fn=child_setup)

    def stop(self):
        # The program leads a session of its own: end it and whatever fake it
        # may still be running.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")


class Screen:
    """An Xlib connection to the test's Xvfb, acting as user and window
    manager."""

    def __init__(self, xvfb):
        self.d = xdisplay.Display(xvfb.name)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom

    def close(self):
        try:
            self.d.close()
        except ConnectionClosedError:
            pass  # closed before, or the server is gone

    def title_of(self, window):
        try:
            prop = window.get_full_property(self.atom("_NET_WM_NAME"),
                                            self.atom("UTF8_STRING"))
            if prop is not None:
                return prop.value.decode()
            prop = window.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
            if prop is not None:
                v = prop.value
                return v.decode(errors="replace") if isinstance(v, bytes) else v
        except XError:
            pass
        return None

    def find_window(self, title=TITLE, timeout=20, proc=None):
        """The viewable top-level window with this title."""
        return self._find(lambda: self.root.query_tree().children, title, timeout, proc, 0.1)

    def _find(self, candidates, title, timeout, proc, interval):
        """The first viewable window of candidates() with this title, looked
        for until `timeout`; a program that ends first fails the test."""
        def look():
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"program ended with {proc.returncode} "
                                     "before showing its window")
            for w in candidates():
                try:
                    if (w.get_attributes().map_state == X.IsViewable
                            and self.title_of(w) == title):
                        return w
                except XError:
                    continue
            return None
        return wait_until(look, timeout, interval)

    def geometry(self, window):
        g = window.get_geometry()
        pos = window.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y, g.width, g.height

    def grab(self, window, area=None):
        """The window's pixels, or those of `area` (x, y, width, height) in
        it: a large window's whole grab takes a second."""
        if area is None:
            g = window.get_geometry()
            area = (0, 0, g.width, g.height)
        return self._image(window, *area)

    def seen(self, window):
        """The window's area as the screen shows it, whatever lies over the
        window: Xvfb keeps a covered window's own pixels for grab()."""
        x, y, width, height = self.geometry(window)
        return self._image(self.root, x, y, width, height)

    @staticmethod
    def _image(drawable, x, y, width, height):
        raw = bytearray(drawable.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data)
        # The top byte of each 32-bit pixel (in our byte order) is padding:
        # zeroed at once rather than masked pixel by pixel, which cost the
        # polling tests a good part of their CPU time.
        raw[(3 if sys.byteorder == "little" else 0)::4] = bytes(len(raw) // 4)
        return Image(width, height, memoryview(raw).cast("I").tolist())

    def settled(self, window, timeout=10):
        """Waits until the window shows two buttons and two grabs 0.3 s apart
        agree; returns the last grab."""
        last = [None]

        def steady():
            img = self.grab(window)
            same = last[0] is not None and img.pixels == last[0].pixels
            last[0] = img
            buttons = [b for b in img.layout() if b[0] == "button"]
            return img if same and len(buttons) >= 2 else None
        return wait_until(steady, timeout, 0.3)

    def park_pointer(self):
        """Moves the pointer to the screen's corner, off the window."""
        xtest.fake_input(self.d, X.MotionNotify, x=1, y=1)
        self.d.sync()

    def click(self, window, x, y, count=1, gap=0.08, hold=0.03):
        wx, wy, _, _ = self.geometry(window)
        xtest.fake_input(self.d, X.MotionNotify, x=wx + x, y=wy + y)
        self.d.sync()
        time.sleep(0.05)
        for i in range(count):
            xtest.fake_input(self.d, X.ButtonPress, 1)
            self.d.sync()
            time.sleep(hold)
            xtest.fake_input(self.d, X.ButtonRelease, 1)
            self.d.sync()
            if i + 1 < count:
                time.sleep(gap)

    def key(self, name):
        from Xlib import XK
        code = self.d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.d, X.KeyPress, code)
        self.d.sync()
        time.sleep(0.03)
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()
        time.sleep(0.05)

    def focus(self, window):
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def lay_over(self, window):
        """Maps a black window over this one; returns it."""
        x, y, width, height = self.geometry(window)
        scr = self.d.screen()
        lid = self.root.create_window(x, y, width, height, 0, scr.root_depth,
                                      X.InputOutput, X.CopyFromParent,
                                      background_pixel=scr.black_pixel,
                                      override_redirect=True)
        lid.map()
        self.d.sync()
        return lid

    def cover(self, window, seconds):
        """Lays a black window over this one for a moment, then takes it away
        so that the window has to repaint what was covered."""
        lid = self.lay_over(window)
        time.sleep(seconds)
        lid.destroy()
        self.d.sync()

    def pointer_to(self, window, x, y):
        wx, wy, _, _ = self.geometry(window)
        xtest.fake_input(self.d, X.MotionNotify, x=wx + x, y=wy + y)
        self.d.sync()

    def cursor_image(self):
        """The pointer's current image (XFixes), as its size and pixels."""
        from Xlib.ext import xfixes  # noqa: F401 (registers the extension)
        self.d.xfixes_query_version()
        img = self.d.xfixes_get_cursor_image(self.root)
        return (img.width, img.height, tuple(img.cursor_image))

    def stacking(self):
        """Ids of the top-level windows, bottom first."""
        return [w.id for w in self.root.query_tree().children]

    def input_focus(self):
        focus = self.d.get_input_focus().focus
        return focus if isinstance(focus, int) else focus.id

    def icons(self, window):
        """_NET_WM_ICON as {(width, height): [0xAARRGGBB, ...]}."""
        prop = window.get_full_property(self.atom("_NET_WM_ICON"), Xatom.CARDINAL)
        values = list(prop.value) if prop else []
        icons = {}
        while len(values) >= 2:
            w, h = values[0], values[1]
            icons[(w, h)] = values[2:2 + w * h]
            values = values[2 + w * h:]
        return icons

    def events(self):
        """The events queued on this connection, taken off the queue."""
        self.d.sync()
        found = []
        while self.d.pending_events():
            found.append(self.d.next_event())
        return found

    def protocols(self, window):
        prop = window.get_full_property(self.atom("WM_PROTOCOLS"), Xatom.ATOM)
        return [self.d.get_atom_name(a) for a in (prop.value if prop else [])]

    def send_protocol(self, window, protocol, stamp=X.CurrentTime, extra=()):
        data = [self.atom(protocol), stamp] + list(extra)
        data += [0] * (5 - len(data))
        ev = xevent.ClientMessage(window=window,
                                  client_type=self.atom("WM_PROTOCOLS"),
                                  data=(32, data))
        window.send_event(ev, event_mask=X.NoEventMask)
        self.d.sync()

    def delete_window(self, window):
        self.send_protocol(window, "WM_DELETE_WINDOW")

    def watch_root(self):
        """Starts listening on the root window for the replies to pings."""
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()

    def ping(self, window, stamp):
        self.send_protocol(window, "_NET_WM_PING", stamp, [window.id])

    def ping_reply(self, stamp, timeout):
        """Waits for a _NET_WM_PING with this stamp to come back to the root."""
        deadline = time.monotonic() + timeout
        ping = self.atom("_NET_WM_PING")
        while time.monotonic() < deadline:
            while self.d.pending_events():
                ev = self.d.next_event()
                if (ev.type == X.ClientMessage and ev.data[1][0] == ping
                        and ev.data[1][1] == stamp):
                    return time.monotonic()
            time.sleep(0.02)
        return None

    # -- as a task bar, a pager and the user see a window manager's work ----
    # (EWMH and ICCCM requests go to the root, where the manager takes them.)
    def _root_message(self, window, kind, data):
        data = list(data) + [0] * (5 - len(data))
        ev = xevent.ClientMessage(window=window, client_type=self.atom(kind),
                                  data=(32, data))
        self.root.send_event(ev, event_mask=X.SubstructureRedirectMask
                             | X.SubstructureNotifyMask)
        self.d.sync()

    def _root_longs(self, name, kind=Xatom.CARDINAL):
        prop = self.root.get_full_property(self.atom(name), kind)
        return list(prop.value) if prop else []

    def clients(self):
        """The managed windows (_NET_CLIENT_LIST), as Window objects: under
        a manager the root holds their frames, not them."""
        return [self.d.create_resource_object("window", w)
                for w in self._root_longs("_NET_CLIENT_LIST", Xatom.WINDOW)]

    def find_client(self, title=TITLE, timeout=20, proc=None):
        """The managed, viewable window with this title."""
        return self._find(self.clients, title, timeout, proc, 0.05)

    def managed(self, window):
        return window.id in self._root_longs("_NET_CLIENT_LIST", Xatom.WINDOW)

    def frame_of(self, window):
        """The top-level window that holds this one: its manager's frame."""
        while True:
            parent = window.query_tree().parent
            if parent.id == self.root.id:
                return window
            window = parent

    def frame_extents(self, window):
        """_NET_FRAME_EXTENTS: (left, right, top, bottom), or None."""
        prop = window.get_full_property(self.atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL)
        return tuple(prop.value) if prop else None

    def work_area(self):
        """The current desktop's _NET_WORKAREA: (x, y, width, height); the
        whole screen where the manager sets none (KWin with one screen)."""
        area = self._root_longs("_NET_WORKAREA")
        desktop = self.current_desktop()
        if len(area) >= 4 * desktop + 4:
            return tuple(area[4 * desktop:4 * desktop + 4])
        return 0, 0, SCREEN_W, SCREEN_H

    def active_window(self):
        """The id in _NET_ACTIVE_WINDOW, 0 for none."""
        return (self._root_longs("_NET_ACTIVE_WINDOW", Xatom.WINDOW) or [0])[0]

    def net_state(self, window):
        """The names in the window's _NET_WM_STATE."""
        prop = window.get_full_property(self.atom("_NET_WM_STATE"), Xatom.ATOM)
        return {self.d.get_atom_name(a) for a in (prop.value if prop else [])}

    def minimise(self, window):
        """Asks for IconicState (ICCCM WM_CHANGE_STATE), as a title bar's
        button or a task bar does."""
        self._root_message(window, "WM_CHANGE_STATE", [3])

    def minimised(self, window):
        """Iconic by both marks: ICCCM's WM_STATE and EWMH's hidden state."""
        state = window.get_full_property(self.atom("WM_STATE"), self.atom("WM_STATE"))
        return (state is not None and state.value[0] == 3
                and "_NET_WM_STATE_HIDDEN" in self.net_state(window))

    def close_window(self, window):
        """_NET_CLOSE_WINDOW, from a pager or task bar (source 2): the
        manager then closes the window its own way."""
        self._root_message(window, "_NET_CLOSE_WINDOW", [X.CurrentTime, 2])

    def maximise(self, window, on=True):
        """Adds or removes both maximised states (_NET_WM_STATE)."""
        self._root_message(window, "_NET_WM_STATE",
                           [1 if on else 0, self.atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                            self.atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2])

    def desktops(self, count):
        """Asks for this many workspaces (_NET_NUMBER_OF_DESKTOPS)."""
        self._root_message(self.root, "_NET_NUMBER_OF_DESKTOPS", [count])
        return wait_until(lambda: self._root_longs("_NET_NUMBER_OF_DESKTOPS") == [count], 5)

    def current_desktop(self):
        return (self._root_longs("_NET_CURRENT_DESKTOP") or [0])[0]

    def switch_desktop(self, number):
        """Shows workspace `number`, as a pager does; waits until it is shown."""
        self._root_message(self.root, "_NET_CURRENT_DESKTOP", [number, X.CurrentTime])
        return wait_until(lambda: self.current_desktop() == number, 5)


class KWin:
    """KWin 5.27 (X11) managing an Xvfb, under a session bus of its own
    (dbus-run-session) and a home of its own, so that it reads no one's
    settings: Breeze frames, focus stealing prevention and placement as a
    new user has them. With `compose` it composites with OpenGL (llvmpipe
    on Xvfb's GLX), else not at all (KWIN_COMPOSE=N): minimised windows
    and other workspaces are kept otherwise in the two modes. stop() ends
    its process group, led by dbus-run-session's pid: KWin, the bus and the
    services the bus started. `kwinrc`, a text, is its configuration file
    (e.g. another placement policy) in place of none."""

    def __init__(self, xvfb, compose=False, timeout=30, kwinrc=None):
        self.compose = compose
        self.home = tempfile.mkdtemp(prefix="tovrik-kwin-")
        if kwinrc is not None:
            os.mkdir(os.path.join(self.home, ".config"))
            with open(os.path.join(self.home, ".config", "kwinrc"), "w") as f:
                f.write(kwinrc)
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        environment = dict(os.environ, DISPLAY=xvfb.name, HOME=self.home,
                           XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
                           KWIN_COMPOSE="O2" if compose else "N",
                           # No crash handler: a crash shows as one.
                           KDE_DEBUG="1")
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY",
                     "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                     "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"):
            environment.pop(name, None)
        self.log_path = os.path.join(self.home, "kwin.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["dbus-run-session", "--", "kwin_x11", "--replace"], env=environment,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.home,
                start_new_session=True, preexec_fn=_die_with_harness)
        self.pid = self.proc.pid
        d = xdisplay.Display(xvfb.name)
        try:
            ready = wait_until(lambda: self._ready(d), timeout, 0.05)
        finally:
            d.close()
        if not ready:
            log = self.log()
            self.stop()
            raise RuntimeError("KWin never took the display:\n" + log)

    def _ready(self, d):
        if self.proc.poll() is not None:
            raise RuntimeError(f"KWin ended with {self.proc.returncode}:\n" + self.log())
        root = d.screen().root
        check_atom = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
        try:
            prop = root.get_full_property(check_atom, Xatom.WINDOW)
            if prop is None or not prop.value:
                return False
            # The check window names itself only while its manager lives.
            check = d.create_resource_object("window", prop.value[0])
            own = check.get_full_property(check_atom, Xatom.WINDOW)
            if own is None or list(own.value) != [prop.value[0]]:
                return False
        except XError:
            return False
        if self.compose:
            return self.compositing(d)
        return True

    @staticmethod
    def compositing(d):
        """Whether a compositing manager holds the screen's _NET_WM_CM_Sn."""
        selection = d.intern_atom(f"_NET_WM_CM_S{d.get_default_screen()}")
        return d.get_selection_owner(selection) != X.NONE

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                pass
        # Whatever of the group is left: the bus and its services.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SessionBus:
    """A private D-Bus session bus, as dbus-run-session starts one, with a
    runtime and home directory of its own, so that the accessibility bus that
    its first GetAddress starts (at-spi2-core's launcher) is ours alone."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovrik-bus-")
        runtime = os.path.join(self.root, "runtime")
        home = os.path.join(self.root, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home)
        self.env = {"XDG_RUNTIME_DIR": runtime, "HOME": home, "GSETTINGS_BACKEND": "memory"}
        environment = dict(os.environ, **self.env)
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            environment.pop(name, None)
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), env=environment, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_harness)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            address = f.readline().strip()
        if not address:
            self.stop()
            raise RuntimeError("dbus-daemon named no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def stop(self):
        # The daemon's process group holds the services it started: the
        # accessibility bus launcher, its bus and the registry.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


_accessibility = {}


def accessibility():
    """This process's private session bus and the AT-SPI client on its
    accessibility bus: one of each per process, as libatspi connects once."""
    if not _accessibility:
        import atexit
        bus = SessionBus()
        atexit.register(bus.stop)
        # The client's libatspi finds the accessibility bus through these.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"):
            os.environ[name] = bus.env[name]
        os.environ.pop("DISPLAY", None)
        _accessibility["bus"] = bus
        _accessibility["client"] = AtspiClient()
    return _accessibility["bus"], _accessibility["client"]


class HungBus:
    """A session bus that hangs: a Unix socket that accepts every connection
    and never answers on it."""

    def __init__(self):
        import socket
        import threading
        self.root = tempfile.mkdtemp(prefix="tovrik-hung-")
        path = os.path.join(self.root, "bus")
        self.address = "unix:path=" + path
        self.accepted = 0
        self._connections = []
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.bind(path)
        self._socket.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            self._connections.append(connection)
            self.accepted += 1

    def stop(self):
        self._socket.close()
        for c in self._connections:
            c.close()
        shutil.rmtree(self.root, ignore_errors=True)


class AtspiClient:
    """A real assistive client: libatspi through python3-gi, on the
    accessibility bus of the session bus in this process's environment. It
    records the events a screen reader listens to."""

    EVENTS = ("object:state-changed", "object:text-changed",
              "object:property-change:accessible-name", "window:activate",
              "window:deactivate")

    def __init__(self):
        import warnings
        # gi's importer and libatspi's older names (get_action_name) warn.
        warnings.filterwarnings("ignore", category=ImportWarning)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="gi")
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="__main__")
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        self.Atspi, self.GLib = Atspi, GLib
        Atspi.init()
        self.events = []
        self._listener = Atspi.EventListener.new(self._record)
        for kind in self.EVENTS:
            self._listener.register(kind)

    def _record(self, event):
        try:
            source = event.source
            role, name = source.get_role(), source.get_name()
        except Exception:  # a source that went away meanwhile
            source, role, name = None, None, None
        data = event.any_data if isinstance(event.any_data, str) else None
        self.events.append(Event(time.monotonic(), event.type, source, role, name,
                                 event.detail1, data))

    def pump(self, seconds=0.0):
        """Delivers the events that arrived, for `seconds` at least."""
        context = self.GLib.MainContext.default()
        end = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def wait_event(self, match, timeout, since=0):
        """The first recorded event from index `since` on that matches."""
        def look():
            self.pump()
            return next((e for e in self.events[since:] if match(e)), None)
        return wait_until(look, timeout, 0.02)

    def application(self, proc, timeout=15):
        """The application of this process on the desktop, once it is there."""
        def look():
            if proc.poll() is not None:
                raise AssertionError(f"program ended with {proc.returncode}")
            self.pump()
            desktop = self.Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app is not None and app.get_process_id() == proc.pid:
                        return app
                except Exception:  # an application that went away meanwhile
                    continue
            return None
        return wait_until(look, timeout, 0.1)

    @staticmethod
    def elements(app):
        """The window (the application's frame) and its elements in order."""
        frame = app.get_child_at_index(0)
        return frame, [frame.get_child_at_index(i) for i in range(frame.get_child_count())]

    def states(self, accessible):
        return {s.value_nick for s in accessible.get_state_set().get_states()}

    def text(self, accessible):
        """The whole text of an object with the Text interface, as UTF-8 bytes
        decoded: exactly what the program sent."""
        return self.Atspi.Text.get_text(accessible, 0, -1)


class Event:
    """One recorded AT-SPI event."""

    def __init__(self, when, kind, source, role, name, detail1, data):
        self.time, self.type, self.source = when, kind, source
        self.role, self.name, self.detail1, self.data = role, name, detail1, data

    def __repr__(self):
        return f"<{self.type} {self.name!r} {self.detail1} {self.data!r}>"
