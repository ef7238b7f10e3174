"""A real assistive client: libatspi through python3-gi, on a private
session bus's accessibility bus, recording the events a screen reader
listens to."""

import os
import time
import warnings

from .processes import wait_until
from .servers import SessionBus

_accessibility = {}

def accessibility():
    """This process's private session bus and the AT-SPI client on its
    accessibility bus: one of each per process, as libatspi connects once."""
    if not _accessibility:
        bus = SessionBus()
        # The client's libatspi finds the accessibility bus through these.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"):
            os.environ[name] = bus.env[name]
        os.environ.pop("DISPLAY", None)
        _accessibility["bus"] = bus
        _accessibility["client"] = AtspiClient()
    return _accessibility["bus"], _accessibility["client"]

class AtspiClient:
    """A real assistive client: libatspi through python3-gi, on the
    accessibility bus of the session bus in this process's environment. It
    records the events a screen reader listens to."""

    EVENTS = ("object:state-changed", "object:text-changed",
              "object:property-change:accessible-name", "window:activate",
              "window:deactivate")

    def __init__(self):
        # gi's importer and libatspi's older names (get_action_name) warn.
        warnings.filterwarnings("ignore", category=ImportWarning)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="gi")
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="__main__")
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        self.Atspi, self.GLib = Atspi, GLib
        Atspi.init()
        # GLib's warnings and criticals in this client, which python3-gi
        # passes on as Python warnings (gobject.Warning): a program that
        # misleads libatspi shows here, often only once it has left.
        self.glib_warnings = []
        shown = warnings.showwarning

        def record(message, category, filename, lineno, file=None, line=None):
            if issubclass(category, gi._gi.Warning):
                self.glib_warnings.append(str(message))
            shown(message, category, filename, lineno, file, line)
        warnings.showwarning = record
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
            return next((app for app, pid in self._desktop() if pid == proc.pid), None)
        return wait_until(look, timeout, 0.1)

    @staticmethod
    def elements(app):
        """The window (the application's frame) and its elements in order."""
        frame = app.get_child_at_index(0)
        return frame, [frame.get_child_at_index(i) for i in range(frame.get_child_count())]

    def applications(self):
        """The process ids of the applications on the desktop, read afresh:
        libatspi takes in the programs that left meanwhile."""
        return [pid for _, pid in self._desktop()]

    def _desktop(self):
        """Each application on the desktop now, with its process id."""
        self.pump()
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None:
                    yield app, app.get_process_id()
            except Exception:  # an application that went away meanwhile
                continue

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
