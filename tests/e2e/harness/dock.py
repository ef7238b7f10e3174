"""A dock along the bottom of the screen, as deepin's stands: a window of
type _NET_WM_WINDOW_TYPE_DOCK that reserves its strip with _NET_WM_STRUT and
_NET_WM_STRUT_PARTIAL, so that the window manager's work area (_NET_WORKAREA)
leaves it out, as it does for a user's windows."""

import select
import time

from Xlib import X, Xatom, Xutil, display as xdisplay
from Xlib.error import ConnectionClosedError, XError

HEIGHT = 48


class Dock:
    """The dock on a connection of its own. Starting, it waits until the
    manager has taken the strut into the current desktop's work area.
    `span` (x, width): it stands on that part of the bottom edge only, as
    on one of two monitors; KWin's one work area for all of them still
    leaves the strip out across the whole width."""

    def __init__(self, xvfb, height=HEIGHT, timeout=10, span=None):
        self.d = xdisplay.Display(xvfb.name)
        try:
            self._map(height, timeout, span)
        except BaseException:
            self.d.close()
            raise

    def _map(self, height, timeout, span):
        scr = self.d.screen()
        root = scr.root
        full_width, full = scr.width_in_pixels, scr.height_in_pixels
        x, width = span or (0, full_width)
        atom = self.d.intern_atom
        self.area = (0, 0, full_width, full - height)
        # Before the dock maps, so that no change of the work area is missed.
        root.change_attributes(event_mask=X.PropertyChangeMask)
        self.window = root.create_window(x, full - height, width, height, 0, scr.root_depth,
                                         X.InputOutput, X.CopyFromParent,
                                         background_pixel=scr.white_pixel)
        self.window.set_wm_name("Dock")
        # Where it stands, or the manager places it as it places any window.
        self.window.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.PPosition,
                                        x=x, y=full - height)
        self.window.change_property(atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                                    [atom("_NET_WM_WINDOW_TYPE_DOCK")])
        self.window.change_property(atom("_NET_WM_STRUT"), Xatom.CARDINAL, 32,
                                    [0, 0, 0, height])
        # left, right, top, bottom, then where each runs along its edge:
        # the bottom one along the dock.
        self.window.change_property(atom("_NET_WM_STRUT_PARTIAL"), Xatom.CARDINAL, 32,
                                    [0, 0, 0, height, 0, 0, 0, 0, 0, 0, x, x + width - 1])
        self.window.map()
        self.d.sync()
        try:
            if not self._wait_work_area(root, timeout):
                raise RuntimeError(f"the work area stayed {self.work_area()}, not {self.area}")
        finally:
            # The root's events would pile up unread on this connection.
            root.change_attributes(event_mask=X.NoEventMask)
            self.d.sync()

    def work_area(self):
        """The current desktop's _NET_WORKAREA, or None while there is none."""
        root = self.d.screen().root
        area = root.get_full_property(self.d.intern_atom("_NET_WORKAREA"), Xatom.CARDINAL)
        current = root.get_full_property(self.d.intern_atom("_NET_CURRENT_DESKTOP"),
                                         Xatom.CARDINAL)
        desktop = current.value[0] if current else 0
        if area is None or len(area.value) < 4 * desktop + 4:
            return None
        return tuple(area.value[4 * desktop:4 * desktop + 4])

    def _wait_work_area(self, root, timeout):
        """Looks again at each change of a root property, until the work area
        leaves the dock out or `timeout` has passed."""
        deadline = time.monotonic() + timeout
        while self.work_area() != self.area:
            while True:
                if self.d.pending_events():
                    self.d.next_event()
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                select.select([self.d], [], [], left)
        return True

    def stop(self):
        try:
            self.window.destroy()
            self.d.close()
        except (ConnectionClosedError, XError, OSError):
            pass  # the server went first
