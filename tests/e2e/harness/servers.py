"""The servers a test's desktop is made of: Xvfb, Debian's xsettingsd, KWin,
a private session bus and a session bus that hangs."""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile

from Xlib import X, Xatom, display as xdisplay
from Xlib.error import XError

from .processes import _die_with_harness, kill_group, terminate, wait_until

SCREEN_W, SCREEN_H = 1600, 1200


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


class KWin:
    """KWin 5.27 (X11) managing an Xvfb, under a session bus of its own and a
    home of its own (the bus's), so that it reads no one's settings: Breeze
    frames, focus stealing prevention and placement as a new user has them.
    With `compose` it composites with OpenGL (llvmpipe on Xvfb's GLX), else
    not at all (KWIN_COMPOSE=N): minimised windows and other workspaces are
    kept otherwise in the two modes. Both KWin and the bus die with the
    harness, even by SIGKILL. `kwinrc`, a text, is its configuration file
    (e.g. another placement policy) in place of none."""

    def __init__(self, xvfb, compose=False, timeout=30, kwinrc=None):
        self.compose = compose
        # Its own bus, rather than dbus-run-session's: that one's daemon
        # outlives a harness that ends without stop().
        self.bus = SessionBus(display=xvfb.name)
        self.home = self.bus.env["HOME"]
        if kwinrc is not None:
            os.mkdir(os.path.join(self.home, ".config"))
            with open(os.path.join(self.home, ".config", "kwinrc"), "w") as f:
                f.write(kwinrc)
        environment = dict(os.environ, DISPLAY=xvfb.name, QT_QPA_PLATFORM="xcb",
                           KWIN_COMPOSE="O2" if compose else "N",
                           # No crash handler: a crash shows as one.
                           KDE_DEBUG="1")
        for name in ("AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY",
                     "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                     "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"):
            environment.pop(name, None)
        environment.update(self.bus.env)
        self.log_path = os.path.join(self.bus.root, "kwin.log")
        try:
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["kwin_x11", "--replace"], env=environment,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.home,
                    start_new_session=True, preexec_fn=_die_with_harness)
        except BaseException:
            self.bus.stop()
            raise
        self.pid = self.proc.pid
        d = xdisplay.Display(xvfb.name)
        try:
            ready = wait_until(lambda: self._ready(d), timeout, 0.05)
        except BaseException:
            self.stop()
            raise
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
        kill_group(self.proc)
        self.bus.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SessionBus:
    """A private D-Bus session bus, as dbus-run-session starts one, with a
    runtime and home directory of its own, so that the accessibility bus that
    its first GetAddress starts (at-spi2-core's launcher) is ours alone."""

    def __init__(self, display=None):
        """`display`: the X display that the services it starts see."""
        self.root = tempfile.mkdtemp(prefix="tovrik-bus-")
        runtime = os.path.join(self.root, "runtime")
        home = os.path.join(self.root, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home)
        self.env = {"XDG_RUNTIME_DIR": runtime, "HOME": home, "GSETTINGS_BACKEND": "memory"}
        environment = dict(os.environ, **self.env)
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            environment.pop(name, None)
        if display is not None:
            environment["DISPLAY"] = display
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
        # Its folder too goes when the harness ends without stop().
        atexit.register(self.stop)

    def stop(self):
        # The daemon's process group holds the services it started: the
        # accessibility bus launcher, its bus and the registry.
        kill_group(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class HungBus:
    """A session bus that hangs: a Unix socket that accepts every connection
    and never answers on it; or, `full`, one whose backlog is full and that
    accepts nothing, so that a connect to it waits for ever."""

    def __init__(self, full=False):
        import socket
        import threading
        self.root = tempfile.mkdtemp(prefix="tovrik-hung-")
        path = os.path.join(self.root, "bus")
        self.address = "unix:path=" + path
        self.accepted = 0
        self._connections = []
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.bind(path)
        if full:
            # A backlog of 0 holds one connection not yet accepted.
            self._socket.listen(0)
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect(path)
            self._connections.append(filler)
            return
        self._socket.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def connecting(pid):
        """Whether a thread of process `pid` waits in a connect to a full
        backlog."""
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            return False
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/wchan") as f:
                    if f.read() == "unix_wait_for_peer":
                        return True
            except OSError:
                pass
        return False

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
