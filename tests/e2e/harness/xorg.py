"""A real X server with two monitors: Xorg with Debian's dummy video driver,
two of its RandR outputs side by side, 1280×800 each, the first primary, as
a laptop with a second screen shows them to programs. Xorg runs as root on a
display number it picks itself, with a configuration, a log and no
configuration folder of the machine's."""

import os
import shutil
import subprocess
import tempfile

from Xlib import display as xdisplay
from Xlib.ext import randr  # noqa: F401 (registers the extension)

from .processes import _die_with_harness, terminate

# (x, y, width, height) of each monitor; the first is the primary one.
MONITORS = ((0, 0, 1280, 800), (1280, 0, 1280, 800))
MODE = "1280x800"

# The screen may grow to both monitors side by side; one mode, which the
# second output gets with `xrandr --addmode` (the driver connects only the
# first). Input devices are none of the machine's: the tests' pointer is
# XTest's.
CONFIG = """\
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "card"
    Driver "dummy"
    VideoRam 65536
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    Modeline "1280x800" 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync
EndSection
Section "Screen"
    Identifier "screen"
    Device "card"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 2560 800
        Modes "1280x800"
    EndSubSection
EndSection
"""


class Xorg:
    """Xorg on the dummy driver with the two monitors of MONITORS; `name`
    is its display, as an Xvfb's, so that KWin, a Screen and a Program take
    either. stop() ends exactly that process and removes its files."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovrik-xorg-")
        config = os.path.join(self.dir, "xorg.conf")
        with open(config, "w") as f:
            f.write(CONFIG)
        # Else Xorg reads the machine's /usr/share/X11/xorg.conf.d.
        config_dir = os.path.join(self.dir, "xorg.conf.d")
        os.mkdir(config_dir)
        self.log_path = os.path.join(self.dir, "Xorg.log")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xorg", "-displayfd", str(write_fd), "-config", config, "-configdir", config_dir,
             "-logfile", self.log_path, "-noreset", "-nolisten", "tcp",
             "-novtswitch", "-sharevts"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_harness)
        os.close(write_fd)
        try:
            with os.fdopen(read_fd, "rb") as f:
                number = f.readline()
            if not number.endswith(b"\n"):
                raise RuntimeError("Xorg ended before naming its display:\n" + self.log())
            self.name = ":" + number.decode().strip()
            self._two_monitors()
        except BaseException:
            self.stop()
            raise

    def _two_monitors(self):
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        first, second = MONITORS
        subprocess.run(["xrandr", "--addmode", "DUMMY1", MODE], env=env, check=True)
        subprocess.run(["xrandr", "--output", "DUMMY0", "--mode", MODE, "--primary",
                        "--pos", f"{first[0]}x{first[1]}",
                        "--output", "DUMMY1", "--mode", MODE,
                        "--pos", f"{second[0]}x{second[1]}"], env=env, check=True)
        shown = self.monitors()
        if shown != [(m, i == 0) for i, m in enumerate(MONITORS)]:
            raise RuntimeError(f"RandR shows the monitors {shown}")

    def monitors(self):
        """RandR's active monitors: [((x, y, width, height), primary)]."""
        d = xdisplay.Display(self.name)
        try:
            reply = d.screen().root.xrandr_get_monitors(is_active=True)
            return [((m.x, m.y, m.width_in_pixels, m.height_in_pixels), bool(m.primary))
                    for m in reply.monitors]
        finally:
            d.close()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")[-4000:]
        except OSError:
            return ""

    def stop(self):
        terminate(self.proc, 2)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
