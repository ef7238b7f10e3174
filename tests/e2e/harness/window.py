"""The window under test: one run of the program, its window as the tests
see it (pixels, AT-SPI) and what its simulated deepin ran. WindowUnderTest
holds what every desktop's run does with it: the chains that ran, the lines
read, the red line timed, a tap, a close, a later start beside it. Window
starts the program on a bare Xvfb; a group on another desktop (KWin, the
polkit sandbox, a sway session) derives its own start and, where they
differ there, gone(), shown(), ask_to_close() and idle()."""

import os
import threading
import time

from Xlib import X

from .atspi import accessibility
from .expected import BUTTON_TEXTS, NOTICE_DELAY, STARTUP_QUERY, STATUS_ENDED, TITLE
from .images import allowed_misreads, read_as
from .processes import wait_until
from .program import Program
from .screen import Screen
from .servers import XSettingsd, Xvfb
from .system import SimulatedDeepin

# The time the red was shown is known between two bounds (red_change), as
# wide as the grabs came late; these margins are for the program's own
# timing (a loaded machine draws the notice a moment after its timer began),
# and still tell a 5-s notice from one that stays or that goes at 8 s.
NOTICE_MIN, NOTICE_MAX = NOTICE_DELAY - 0.6, NOTICE_DELAY + 1.0


class WindowUnderTest:
    """A run of the program on any desktop. Its start sets what it has of
    `test`, `binary`, `xvfb`, `sim`, `program`, `screen`, `win` and `parts`
    (layout() of the window's first look: its lines and buttons). Where the
    program is on this process's accessibility bus, `client` is the AT-SPI
    client, and accessible() finds the window's `frame` and `elements`."""

    client = frame = elements = None
    # How soon after a later start has ended the window must show again.
    back_within = 2.0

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

    def wait_chain_ended(self, n, timeout=5):
        """Waits until the n-th chain has run its last step (the tool's n+1-th
        status report ended; the start-up query's is the first) and the
        window has taken in its end: idle()."""
        def ended():
            return self.sim.journal().count(STATUS_ENDED) >= n + 1 and self.idle()
        if not wait_until(ended, timeout):
            self.test.fail(f"chain {n} never ended: {self.sim.journal()}")

    def idle(self):
        """Whether the window is idle: its frame is no longer busy."""
        return "busy" not in self.client.states(self.accessible()[0])

    # -- through AT-SPI ----------------------------------------------------
    def accessible(self):
        """The window's frame and elements on the accessibility bus, found
        there the first time."""
        if self.elements is None:
            app = self.client.application(self.program.proc)
            self.test.assertIsNotNone(app, "the program never showed up on the accessibility bus")
            self.frame, self.elements = self.client.elements(app)
        return self.frame, self.elements

    def text(self, index):
        """An element's text, byte for byte, through AT-SPI."""
        return self.client.text(self.accessible()[1][index])

    def wait_status(self, expected, timeout=5):
        """Waits until the state line is the expected text; fails otherwise."""
        if not wait_until(lambda: self.text(0) == expected, timeout, 0.05):
            self.test.fail(f"state line never became {expected!r}; it is {self.text(0)!r}")

    # -- as the user and the desktop -----------------------------------------
    def click_button(self, index, count=1, hold=0.03):
        _, y0, y1, _ = self.parts["buttons"][index]
        g = self.screen.geometry(self.win)
        self.screen.click(self.win, g[2] // 2, (y0 + y1) // 2, count=count, hold=hold)

    def unmapped(self):
        try:
            return self.win.get_attributes().map_state != X.IsViewable
        except Exception:  # destroyed, or the server is gone
            return True

    def gone(self):
        """Whether the window has gone from the desktop."""
        return self.unmapped()

    def shown(self):
        """Whether the window shows on the desktop."""
        return not self.unmapped()

    def ask_to_close(self):
        """Closes the window as a window manager does (WM_DELETE_WINDOW)."""
        self.screen.delete_window(self.win)

    def close(self, timeout=2.0):
        """Closes the window as the desktop does; the exit status."""
        self.ask_to_close()
        return self.program.wait(timeout)

    def start_again(self):
        """Starts the program once more, as a user does while it runs: that
        start must end at once with 0 and say nothing. Returns the seconds
        from the start until this window shows again (shown()), or None if
        it did not within `back_within` of the later start's end."""
        started = time.monotonic()
        again = Program(self.binary, self.xvfb, self.sim, tag=".again")
        self.test.addCleanup(again.stop)
        self.test.assertEqual(again.wait(5), 0, "exit status of the later start")
        self.test.assertEqual((again.stdout(), again.stderr()), ("", ""),
                              "the later start's output")
        if wait_until(self.shown, self.back_within, 0.02):
            return time.monotonic() - started
        return None

    # -- its pixels --------------------------------------------------------
    def grab(self):
        return self.screen.grab(self.win)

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

    def red_change(self, present, timeout, since, screen=None, win=None):
        """When the notice's red came (`present`) or went, as (lo, hi): lo is
        when the last grab that still saw it otherwise began (or `since`, a
        time at which it surely was otherwise), hi when the grab that saw the
        change had ended. A loaded machine may delay a grab by a second; the
        change lies between the two. None if it did not come in `timeout`."""
        if screen is None:
            screen, win = self.screen, self.win
        before = [since]

        def check():
            began = time.monotonic()
            if screen.grab(win).has_red() == present:
                return before[0], time.monotonic()
            before[0] = began
            return None
        return wait_until(check, timeout, 0.05)

    def assert_shown_for_the_notice_time(self, on, off, what):
        """The red, which came within `on` and went within `off` (each from
        red_change), was shown for the notice's 5 s."""
        shortest, longest = off[0] - on[1], off[1] - on[0]
        self.test.assertTrue(longest >= NOTICE_MIN and shortest <= NOTICE_MAX,
                             f"{what} shown for {shortest:.2f} to {longest:.2f} s")

    def watch_red_gone(self, since):
        """Watches, on a connection and a thread of their own, for the red
        (there at `since`) to go, so that slow reads (OCR) meanwhile do not
        delay the timing. Returns a function that waits for red_change's
        bounds of when it went."""
        screen = Screen(self.xvfb)
        win = screen.d.create_resource_object("window", self.win.id)
        gone = []

        def run():
            went = self.red_change(False, NOTICE_MAX + 10, since, screen, win)
            if went:
                gone.append(went)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def wait(timeout):
            thread.join(timeout)
            if not thread.is_alive():
                screen.close()
            return gone[0] if gone else None
        return wait

    def assert_no_red_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.test.assertFalse(self.grab().has_red(), "a red notice appeared")
            time.sleep(0.1)


class Window(WindowUnderTest):
    """The program on a bare Xvfb of its own (no window manager), on this
    process's accessibility bus, and its window: read through AT-SPI and
    through its pixels."""

    def __init__(self, test, writable="false", version="25", release=None,
                 dpi=None, refuse=False, xsettings=None, old_report=False, *, binary):
        self.binary = binary
        self.xvfb = Xvfb(dpi=dpi)
        test.addCleanup(self.xvfb.stop)
        self.xsettings = None
        if xsettings is not None:
            self.xsettings = XSettingsd(self.xvfb, xsettings)
            test.addCleanup(self.xsettings.stop)
        self.sim = SimulatedDeepin(writable, version, release)
        test.addCleanup(self.sim.cleanup)
        self.sim.refuse(refuse)
        self.sim.old_report(old_report)
        self.screen = Screen(self.xvfb)
        test.addCleanup(self.screen.close)
        self.screen.park_pointer()
        # On a session bus of its own, so that the texts can be read exactly
        # through AT-SPI, as a screen reader reads them.
        bus, self.client = accessibility()
        self.program = Program(binary, self.xvfb, self.sim, env=bus.env)
        test.addCleanup(self.program.stop)
        self.test = test
        self.win = self.screen.find_window(proc=self.program.proc)
        test.assertIsNotNone(self.win, "no window titled " + TITLE)
        img = self.screen.settled(self.win)
        test.assertIsNotNone(img, "the window never showed two buttons")
        self.parts = self.layout(img)
        self.accessible()
