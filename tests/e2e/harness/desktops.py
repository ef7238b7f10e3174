"""The desktops a window under test runs on, each with its own way of
finding the window, of telling that it went or shows, and of closing it:

    Bare        an Xvfb of the window's own, no window manager (the default)
    Managed     a display that a window manager (KWin) manages, shared by a
                group: the window found through the manager's client list
    Display     an X server that a group owns and no harness code manages,
                e.g. a Wayland session's XWayland: the window as a top-level

Each is given to WindowUnderTest as `desktop`."""

from Xlib import X, Xatom
from Xlib.error import BadDrawable, BadWindow

from .screen import Screen
from .servers import KWin, XSettingsd, Xvfb


def viewable(window):
    """Whether the window and all its ancestors are mapped. A destroyed
    window is not; any other error (the server gone, a harness fault) is
    raised, never taken for an answer."""
    try:
        return window.get_attributes().map_state == X.IsViewable
    except (BadWindow, BadDrawable):
        return False


class Display:
    """An X server the group owns (`server`, with `name`) and its Screen;
    whatever manages its windows, the harness does not talk to it."""

    find_timeout = 20
    # How long a closed program may take to end.
    close_timeout = 2.0

    def __init__(self, server=None, screen=None):
        self.server, self.screen = server, screen

    def open(self, test):
        """The X server and the Screen for one window: the group's."""
        return self.server, self.screen, None

    def find(self, w, timeout):
        return w.screen.find_window(w.title, timeout, proc=w.program.proc)

    def gone(self, w):
        return not viewable(w.win)

    def shown(self, w):
        return viewable(w.win)

    def ask_to_close(self, w):
        """WM_DELETE_WINDOW, as a window manager's close button sends it."""
        w.screen.delete_window(w.win)

    def placed(self, w):
        """The rectangle users see the window in: the window itself."""
        return w.screen.geometry(w.win)


class Bare(Display):
    """An Xvfb of the window's own with no window manager; `dpi`, Xft.dpi;
    `xsettings`, settings that Debian's xsettingsd publishes; `glx`, whether
    the server offers OpenGL."""

    def __init__(self, dpi=None, xsettings=None, glx=True):
        super().__init__()
        self.dpi, self.xsettings, self.glx = dpi, xsettings, glx

    def open(self, test):
        xvfb = Xvfb(dpi=self.dpi, glx=self.glx)
        test.addCleanup(xvfb.stop)
        xsettings = None
        if self.xsettings is not None:
            xsettings = XSettingsd(xvfb, self.xsettings)
            test.addCleanup(xsettings.stop)
        screen = Screen(xvfb)
        test.addCleanup(screen.close)
        screen.park_pointer()
        return xvfb, screen, xsettings


class Managed(Display):
    """A display that a window manager manages (KWin, started by the group
    with `server`), and the group's Screen, which acts as user, task bar and
    pager; without a `server`, an Xvfb and a KWin (compositing if
    `compose`) of the window's own."""

    close_timeout = 3.0

    def __init__(self, server=None, screen=None, compose=False):
        super().__init__(server, screen)
        self.compose = compose

    def open(self, test):
        if self.server is not None:
            return super().open(test)
        xvfb = Xvfb()
        test.addCleanup(xvfb.stop)
        kwin = KWin(xvfb, compose=self.compose)
        test.addCleanup(kwin.stop)
        screen = Screen(xvfb)
        test.addCleanup(screen.close)
        screen.park_pointer()
        return xvfb, screen, None

    def find(self, w, timeout):
        return w.screen.find_client(w.title, timeout, proc=w.program.proc)

    def gone(self, w):
        """Whether the manager has let the window go."""
        return not w.screen.managed(w.win)

    def shown(self, w):
        """Mapped, not minimised, on the workspace shown, and active."""
        if not viewable(w.win):
            return False
        try:
            desktop = w.win.get_full_property(w.screen.atom("_NET_WM_DESKTOP"),
                                              Xatom.CARDINAL)
        except (BadWindow, BadDrawable):
            return False
        on_shown = desktop is None or desktop.value[0] in (0xFFFFFFFF,
                                                           w.screen.current_desktop())
        return on_shown and not w.screen.minimised(w.win) and self.active(w)

    @staticmethod
    def active(w):
        return w.screen.active_window() == w.win.id

    def ask_to_close(self, w):
        """Closes the window as a task bar does: the manager closes it."""
        w.screen.close_window(w.win)

    def placed(self, w):
        """The manager's frame, which users see."""
        return w.screen.geometry(w.screen.frame_of(w.win))
