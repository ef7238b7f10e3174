"""The window under test: one run of the program, its window as the tests
see it (pixels, AT-SPI) and what its simulated deepin ran. WindowUnderTest
starts the program with options for the user it runs as, the desktop it
runs on (desktops.py: bare, a window manager's, a Wayland session's
XWayland), the session bus it is given and the build (the binary), and
holds what every group does with it: the chains that ran, the lines read,
the red line timed, a tap, a close, a later start beside it."""

import os
import shutil
import threading
import time

from .atspi import accessibility
from .desktops import Bare, viewable
from .expected import (BUTTON_TEXTS, NOTICE_DELAY, STARTUP_QUERY, STATUS_ENDED, TITLE,
                       USABLE)
from .images import allowed_misreads, read_as
from .processes import wait_until
from .program import Program
from .screen import Screen
from .system import SimulatedDeepin

# The notice's time on screen, from bounds narrower than a second on when
# it came and when it went: it must lie within these whatever the bounds,
# which leaves the program's own timing (a loaded machine draws the notice
# a moment after its timer began) and still tells a 5-s notice from one
# that goes at 4 s, stays or goes at 6.5 s.
NOTICE_MIN, NOTICE_MAX = NOTICE_DELAY - 0.6, NOTICE_DELAY + 1.0
# The widest a change of the red may be placed in (a poll's interval, a
# grab of a strip and the machine's delays), so that the two bounds above
# tell what they must.
RED_CHANGE_WITHIN = 0.5

# The unprivileged user the program runs as when a group asks for one.
NOBODY = (65534, 65534)
# Options of a run that the group's build gives: the program's path.
BUILD = {"binary": None}
# The session bus the program gets: this process's private one, on whose
# accessibility bus the tests read it through AT-SPI.
ACCESSIBILITY = "accessibility"


# ImGui's io.MouseDoubleClickTime (0.30 s) and a margin: taps at least this
# far apart are single taps.
DOUBLE_CLICK_APART = 0.45

class WindowUnderTest:
    """A run of the program and its window. Its start sets `test`, `binary`,
    `xvfb` (the X server, whatever kind), `sim`, `program`, `screen`, `win`
    and `parts` (layout() of the window's first look: its lines and
    buttons). Where the program is on this process's accessibility bus,
    `client` is the AT-SPI client, and accessible() finds the window's
    `frame` and `elements`.

    Options: `user`, (uid, gid) to run as (NOBODY), with the setuid pkexec
    stand-in, off this process's accessibility bus; `desktop`, a desktop of
    desktops.py (Bare() by default); `bus`, ACCESSIBILITY, None for no
    session bus, or the environment of another (e.g. a hung one);
    `binary`, the build's program (the group's by default); the simulated
    deepin's `writable`, `version`, `release`, `refuse`, `old_report` and
    `work`, or `sim`, a simulated deepin of the caller's; `terminal`, a pseudo-terminal as its controlling terminal (its
    master side is `terminal`); `launcher`, a command that runs it; `env`,
    more of its environment; `module`, bytes put in place of its
    accessibility module beside a copy of the program, which looks for it
    there first; `wait`, False to start it only (wait_window()
    then waits for the window); `settle`, False not to wait for its first
    look (parts stays None); `accessible`, False not to look for it on the
    accessibility bus (a module that does not load, NO_AT_BRIDGE); `tag`,
    a suffix for its output files, for a start beside another one with the
    same simulated deepin; `title`, the window's title, by which the desktop
    finds it (a translated one); `starter`, a callable that starts the
    program another way (given the window under test, with `xvfb`, `sim`
    and `binary` set) and returns it as a Launched; `client`, the AT-SPI
    client of the bus that such a start puts the program on."""

    client = app = frame = elements = parts = None
    desktop = Bare()
    xsettings = None
    terminal = None
    # How soon after a later start has ended the window must show again.
    back_within = 2.0

    def __init__(self, test, *, binary=None, desktop=None, user=None, bus=ACCESSIBILITY,
                 writable="false", version="25", release=None, refuse=False,
                 old_report=False, work=None, terminal=False, launcher=(), env=None,
                 sim=None, module=None, wait=True, settle=True, accessible=True, tag="",
                 title=TITLE, starter=None, client=None):
        self.test = test
        self.binary = binary or BUILD["binary"]
        self.desktop = desktop or Bare()
        self.user = user
        self.title = title
        self.xvfb, self.screen, self.xsettings = self.desktop.open(test)
        if sim is not None:
            self.sim = sim
        else:
            setuid = None if user is None else os.environ["TOVRIK_E2E_PKEXEC"]
            self.sim = SimulatedDeepin(writable, version, release, setuid_pkexec=setuid)
            test.addCleanup(self.sim.cleanup)
            self.sim.refuse(refuse)
            self.sim.old_report(old_report)
            self.sim.work(work)
        if module is not None:
            directory = os.path.join(self.sim.root, "program")
            os.mkdir(directory)
            self.binary = shutil.copy(self.binary, directory)
            with open(os.path.join(directory, "tovrik-control-atk.so"), "wb") as f:
                f.write(module)
        environment = {}
        if bus == ACCESSIBILITY:
            # On a session bus of its own, so that the texts can be read
            # exactly through AT-SPI, as a screen reader reads them.
            assert user is None, "another user's program is off this process's bus"
            session, self.client = accessibility()
            environment.update(session.env)
        elif bus is not None:
            environment.update(bus)
        environment.update(env or {})
        if client is not None:
            self.client = client
        if starter is not None:
            self.program = starter(self)
            test.addCleanup(self.program.stop)
            if wait:
                self.wait_window(settle, accessible)
            return
        slave = None
        if terminal:
            self.terminal, slave = os.openpty()
            test.addCleanup(os.close, self.terminal)
        # The launcher runs before the user is taken on: as that user it
        # could not reach a build tree in a folder of root's alone.
        self.program = Program(self.binary, self.xvfb, self.sim, env=environment, user=user,
                               terminal=slave, launcher=launcher, tag=tag)
        if slave is not None:
            os.close(slave)
        test.addCleanup(self.program.stop)
        if wait:
            self.wait_window(settle, accessible)

    def wait_window(self, settle=True, accessible=True):
        """Waits for the window on its desktop, for its first look unless not
        `settle`, and for its elements on the accessibility bus unless not
        `accessible`."""
        slow = self.user is not None
        self.win = self.desktop.find(self, 60 if slow else self.desktop.find_timeout)
        self.test.assertIsNotNone(self.win, f"no window titled {self.title}; stderr: "
                                  + self.program.stderr())
        if settle:
            self.settle(30 if slow else 10)
        if accessible and self.client is not None:
            self.accessible()
        return self.win

    def settle(self, timeout=10):
        """Waits until the window shows two buttons and stands still; takes
        their places (`parts`) from that look and returns it."""
        img = self.screen.settled(self.win, timeout)
        self.test.assertIsNotNone(img, "the window never showed two buttons")
        self.parts = self.layout(img)
        return img

    def start_another(self, args=(), timeout=5, bus=False):
        """Starts the program once more on the same display with the same
        system, and with the same session bus if `bus`; returns it once it
        ended (its exit status is `rc`, None while it runs on)."""
        env = accessibility()[0].env if bus and self.client is not None else None
        again = Program(self.binary, self.xvfb, self.sim, env=env, args=args,
                        tag=f".again{time.monotonic_ns()}")
        self.test.addCleanup(again.stop)
        again.rc = again.wait(timeout)
        return again

    # -- what ran ----------------------------------------------------------
    def chains(self):
        """The command chains run after the start-up query."""
        calls = self.sim.calls()
        self.test.assertEqual(calls[:1], [STARTUP_QUERY], "start-up query")
        for c in calls[1:]:
            self.test.assertEqual(c[:2], ["bash", "-c"], f"pkexec call {c}")
        return [c[2] if len(c) > 2 else None for c in calls[1:]]

    def wait_chains(self, n, timeout=5):
        return wait_until(lambda: len(self.sim.calls()) - 1 >= n, timeout)

    def wait_journal(self, line, timeout):
        return wait_until(lambda: line in self.sim.journal(), timeout, 0.02)

    def wait_chain_ended(self, n, timeout=5):
        """Waits until the n-th chain has run its last step (the tool's n+1-th
        status report ended; the start-up query's is the first) and the
        window has taken in its end: idle()."""
        def ended():
            return self.sim.journal().count(STATUS_ENDED) >= n + 1 and self.idle()
        if not wait_until(ended, timeout):
            self.test.fail(f"chain {n} never ended: {self.sim.journal()}")

    def idle(self):
        """Whether the window takes taps, as the program itself says through
        AT-SPI: its frame not busy, both buttons sensitive."""
        frame, elements = self.accessible()
        if "busy" in self.client.states(frame):
            return False
        return all(USABLE <= self.client.states(b) for b in elements[2:4])

    def wait_exit(self, timeout):
        """The exit status, and the journal read as soon as the exit was
        seen: had the program ended early, a switch with seconds of work
        left would be unfinished there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.program.proc.poll() is not None:
                return self.program.proc.returncode, self.sim.journal()
            time.sleep(0.01)
        return None, self.sim.journal()

    # -- through AT-SPI ----------------------------------------------------
    def accessible(self):
        """The window's frame and elements on the accessibility bus, found
        there the first time."""
        self.test.assertIsNotNone(self.client, "the program is off the accessibility bus")
        if self.elements is None:
            self.app = self.client.application(self.program.proc)
            self.test.assertIsNotNone(self.app,
                                      "the program never showed up on the accessibility bus")
            self.frame, self.elements = self.client.elements(self.app)
        return self.frame, self.elements

    def text(self, index):
        """An element's text, byte for byte, through AT-SPI."""
        return self.client.text(self.accessible()[1][index])

    def view(self):
        """What the window shows through AT-SPI, and between which two
        times it was read: (t0, t1, {line, notice, shown, busy, buttons})."""
        c = self.client
        frame, (status, _, first, second, notice) = self.accessible()
        c.pump()
        t0 = time.monotonic()
        view = {
            "line": c.text(status),
            "notice": c.text(notice),
            "shown": {"showing", "visible"} <= c.states(notice),
            "busy": "busy" in c.states(frame),
            "buttons": [c.states(first), c.states(second)],
        }
        return t0, time.monotonic(), view

    def wait_status(self, expected, timeout=5):
        """Waits until the state line is the expected text; fails otherwise."""
        if not wait_until(lambda: self.text(0) == expected, timeout, 0.05):
            self.test.fail(f"state line never became {expected!r}; it is {self.text(0)!r}")

    # -- as the user and the desktop -----------------------------------------
    def button_spot(self, index):
        """The middle of a button on the screen: from the window's first
        look, or where AT-SPI says the button is."""
        if self.parts is not None:
            _, y0, y1, _ = self.parts["buttons"][index]
            x, y, width, _ = self.screen.geometry(self.win)
            return x + width // 2, y + (y0 + y1) // 2
        Atspi = self.client.Atspi
        e = Atspi.Component.get_extents(self.accessible()[1][2 + index], Atspi.CoordType.SCREEN)
        return e.x + e.width // 2, e.y + e.height // 2

    def click_button(self, index, count=1, hold=0.03, from_outside=False):
        """Taps a button in its middle (`count` times, each press `hold` s
        long), the pointer coming from outside the window first if asked;
        returns the spot."""
        if from_outside:
            self.screen.park_pointer()
            time.sleep(0.1)
        # A tap is a tap of its own only once ImGui's double-click time has
        # passed since the last one; sooner, it is the second half of a
        # double-click, which the window drops as a user's.
        last = self.__dict__.get("_last_click")
        if last is not None:
            time.sleep(max(0.0, last + DOUBLE_CLICK_APART - time.monotonic()))
        spot = self.button_spot(index)
        self.screen.click_at(*spot, count=count, hold=hold)
        self._last_click = time.monotonic()
        return spot

    def unmapped(self):
        """Whether the window is not on screen (unmapped or destroyed); a
        harness fault or a lost server is raised."""
        return not viewable(self.win)

    def gone(self):
        """Whether the window has gone from the desktop."""
        return self.desktop.gone(self)

    def shown(self):
        """Whether the window shows on the desktop."""
        return self.desktop.shown(self)

    def ask_to_close(self):
        """Closes the window as the desktop does."""
        self.desktop.ask_to_close(self)

    def close(self, timeout=None):
        """Closes the window as the desktop does; the exit status (None:
        still running after `timeout`, the desktop's own by default)."""
        self.ask_to_close()
        return self.program.wait(timeout or self.desktop.close_timeout)

    def start_again(self):
        """Starts the program once more, as a user does while it runs: that
        start must end at once with 0 and say nothing. Returns the seconds
        from the start until this window shows again (shown()), or None if
        it did not within `back_within` of the later start's end."""
        started = time.monotonic()
        again = self.start_another()
        self.test.assertEqual(again.rc, 0, "exit status of the later start")
        self.test.assertEqual((again.stdout(), again.stderr()), ("", ""),
                              "the later start's output")
        if wait_until(self.shown, self.back_within, 0.02):
            return time.monotonic() - started
        return None

    def ping(self, timeout=5):
        """A round trip through the program: a _NET_WM_PING that it answers
        once it has taken in everything sent to it before; fails the test
        without an answer."""
        if not self.__dict__.get("_watching"):
            self.screen.watch_root()
            self._watching = True
        stamp = self.__dict__.setdefault("_pings", 0x10000) + 1
        self._pings = stamp
        self.screen.ping(self.win, stamp)
        self.test.assertIsNotNone(self.screen.ping_reply(stamp, timeout),
                                  f"no answer to _NET_WM_PING in {timeout} s")

    # -- its pixels --------------------------------------------------------
    def grab(self):
        return self.screen.grab(self.win)

    def seen(self):
        """The window's area as the screen shows it, whatever lies over it."""
        return self.screen.seen(self.win)

    def layout(self, img):
        """Text lines above the buttons, the buttons, text lines below them."""
        bands = img.layout()
        buttons = [b for b in bands if b[0] == "button"]
        self.test.assertEqual(len(buttons), 2, f"buttons in {bands}")
        above = [b for b in bands if b[0] == "text" and b[2] <= buttons[0][1]]
        below = [b for b in bands if b[0] == "text" and b[1] >= buttons[1][2]]
        return {"above": above, "buttons": buttons, "below": below}

    def band_image(self, img, band, pad=3):
        _, y0, y1, _ = band
        return img.crop(0, max(0, y0 - pad), img.width, min(img.height, y1 + pad))

    def read_line(self, img, index, candidates):
        parts = self.layout(img)
        self.test.assertGreater(len(parts["above"]), index,
                                f"text lines above the buttons: {parts['above']}")
        return read_as(self.band_image(img, parts["above"][index]), candidates)

    def read_red_line(self, img, candidates):
        """Which of the candidates the red text below the buttons reads as."""
        box = img.red_box()
        self.test.assertIsNotNone(box, "no red text")
        self.test.assertGreaterEqual(box[1], self.layout(img)["buttons"][1][2],
                                     "red text not below the buttons")
        crop = img.crop(max(0, box[0] - 4), max(0, box[1] - 4),
                        min(img.width, box[2] + 4), min(img.height, box[3] + 4))
        return read_as(crop, candidates)

    def assert_status(self, expected):
        self.test.assertEqual(self.text(0), expected, "state line")

    def assert_version(self, expected):
        self.test.assertEqual(self.text(1), expected, "version line")

    def assert_reads(self, img, index, candidates, expected, what):
        self.assert_read(self.read_line(img, index, candidates), expected, what)

    def assert_read(self, reading, expected, what):
        best, dist, raw = reading
        self.test.assertEqual(best, expected, f"{what} reads {raw} (nearest: {best!r})")
        self.test.assertLessEqual(dist, allowed_misreads(expected),
                                  f"{what} reads {raw}, not {expected!r}")

    def assert_button_texts(self, img):
        for band, expected in zip(self.layout(img)["buttons"], BUTTON_TEXTS):
            self.assert_read(read_as(self.band_image(img, band, 0), BUTTON_TEXTS),
                             expected, "button")

    def label_area(self, img):
        """The pixels of the two lines above the buttons."""
        return img.crop(0, 0, img.width, self.parts["buttons"][0][1]).pixels

    def button_colours(self, img):
        return [b[3] for b in self.layout(img)["buttons"]]

    def save(self, name, img=None):
        directory = os.environ.get("TOVRIK_E2E_SHOTS")
        if directory:
            os.makedirs(directory, exist_ok=True)
            (img or self.grab()).save_png(os.path.join(directory, name))

    # -- the red line below the buttons: the notice, a failure line -------
    def wait_red(self, present, timeout):
        """Time at which the notice's red is (or is no longer) on screen."""
        def check():
            return time.monotonic() if self.grab().has_red() == present else None
        return wait_until(check, timeout, 0.05)

    def watch_red(self):
        """Starts watching the strip below the buttons, on a connection and
        a thread of their own, so that slow work meanwhile (OCR, whole
        grabs) does not widen the bounds of when the red came and went.
        Returns a RedWatch."""
        return RedWatch(self)

    def assert_shown_for_the_notice_time(self, on, off, what):
        """The red, which came within `on` and went within `off` (each
        (lo, hi) from a RedWatch), was shown for the notice's
        5 s: each bound narrower than RED_CHANGE_WITHIN, and the shortest
        and the longest time it may have been shown within [NOTICE_MIN,
        NOTICE_MAX]."""
        for bounds, change in ((on, "came"), (off, "went")):
            self.test.assertLessEqual(bounds[1] - bounds[0], RED_CHANGE_WITHIN,
                                      f"when {what} {change} is known only within "
                                      f"{bounds[1] - bounds[0]:.2f} s")
        shortest, longest = off[0] - on[1], off[1] - on[0]
        self.test.assertTrue(NOTICE_MIN <= shortest and longest <= NOTICE_MAX,
                             f"{what} shown for {shortest:.2f} to {longest:.2f} s, not within "
                             f"{NOTICE_MIN} to {NOTICE_MAX} s")

    def assert_no_red_now(self):
        """No red line, once the window has taken in all that came before
        (a ping's round trip): hidden through AT-SPI and not drawn."""
        self.ping()
        if self.client is not None:
            notice = self.accessible()[1][4]
            self.test.assertFalse({"showing", "visible"} & self.client.states(notice),
                                  f"a red line shows: {self.client.text(notice)!r}")
        self.test.assertFalse(self.grab().has_red(), "a red line is drawn")

    def assert_no_red_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.test.assertFalse(self.grab().has_red(), "a red notice appeared")
            time.sleep(0.1)


class RedWatch:
    """The strip below a window's buttons, grabbed on a connection and a
    thread of its own every 20 ms: each change of its red is recorded with
    its bounds, (lo, hi): lo when the last grab that still saw it
    otherwise began, hi when the grab that saw the change had ended."""

    def __init__(self, w):
        self.w = w
        self.screen = Screen(w.xvfb)
        w.test.addCleanup(self.stop)
        win = self.screen.d.create_resource_object("window", w.win.id)
        _, _, width, height = self.screen.geometry(win)
        top = w.parts["buttons"][1][2]
        self.area = (0, top, width, height - top)
        self.changes = []  # (present, lo, hi)
        self.error = None
        self._stop = threading.Event()
        self._present = self.screen.grab(win, self.area).has_red()
        self._thread = threading.Thread(target=self._run, args=(win,), daemon=True)
        self._thread.start()

    def _run(self, win):
        try:
            last = time.monotonic()
            while not self._stop.is_set():
                began = time.monotonic()
                present = self.screen.grab(win, self.area).has_red()
                if present != self._present:
                    self.changes.append((present, last, time.monotonic()))
                    self._present = present
                last = began
                self._stop.wait(0.02)
        except Exception as e:  # told to the test by change()
            self.error = e

    def change(self, present, timeout):
        """The bounds of the first recorded change to `present` not taken
        before, once it came; None if it did not in `timeout`."""
        def found():
            if self.error is not None:
                raise AssertionError(f"watching the red failed: {self.error!r}")
            for i, (p, lo, hi) in enumerate(self.changes):
                if p == present:
                    del self.changes[:i + 1]
                    return lo, hi
            return None
        return wait_until(found, timeout, 0.02)

    def stop(self):
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join(5)
            self.screen.close()
