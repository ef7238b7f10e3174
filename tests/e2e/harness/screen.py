"""Screen: an X client on the test's X server that looks at and pokes the
program's window as a user does, and acts as a task bar and a pager (EWMH,
ICCCM) where a window manager runs."""

import sys
import time

from Xlib import X, Xatom, display as xdisplay
from Xlib.error import ConnectionClosedError, XError
from Xlib.ext import xtest
from Xlib.protocol import event as xevent

from .expected import TITLE
from .images import Image
from .processes import wait_until
from .servers import SCREEN_H, SCREEN_W


class Screen:
    """An Xlib connection to the test's Xvfb, acting as user and window
    manager."""

    def __init__(self, xvfb):
        self.d = xdisplay.Display(xvfb.name)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom
        # Events that a wait for another took off the queue, for events().
        self.kept = []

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
        """Clicks at (x, y) in the window."""
        wx, wy, _, _ = self.geometry(window)
        self.click_at(wx + x, wy + y, count, gap, hold)

    def click_at(self, x, y, count=1, gap=0.08, hold=0.03):
        """Moves the pointer to (x, y) on the screen and clicks there `count`
        times, each press held `hold` s."""
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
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

    def keycode(self, name):
        from Xlib import XK
        return self.d.keysym_to_keycode(XK.string_to_keysym(name))

    def key(self, name):
        code = self.keycode(name)
        xtest.fake_input(self.d, X.KeyPress, code)
        self.d.sync()
        time.sleep(0.03)
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()
        time.sleep(0.05)

    def type_ahead(self, *names):
        """Presses and releases the keys one after the other in a single
        request to the server, as a fast typist's keys reach a window that
        is slow to draw: they arrive between two of its frames. No key
        twice: GLFW takes a key's press in the same millisecond as its last
        release for the server's autorepeat, as no typist's can be."""
        for name in names:
            code = self.keycode(name)
            xtest.fake_input(self.d, X.KeyPress, code)
            xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()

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
        found, self.kept = self.kept, []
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
                self.kept.append(ev)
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
