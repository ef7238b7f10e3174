"""The real tovrik-control as screen readers meet it: on a private Xvfb and a
private session bus, with the accessibility bus that at-spi2-core starts for
it, read and driven by a real AT-SPI client (libatspi through python3-gi) and
by Orca itself.

    /usr/bin/python3 tests/e2e/test_accessibility.py BINARY [unittest arguments]

Each process has one session bus and one client, shared by its tests; each
test starts its own X server and program.
"""

import gc
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import NOTICE_MAX, NOTICE_MIN, TITLE, wait_until  # noqa: E402
from harness.expected import (BUTTON_TEXTS, CHANGED_OFF, CHANGED_ON, DISABLE_CHAIN,  # noqa: E402
                              ENABLE_CHAIN, FAILURE_LINE, NOTICE, NOTICE_DELAY, START_OFF,
                              START_ON, START_UNKNOWN, USABLE, VERSION_24, VERSION_25)

APP = "tovrik-control"


def session():
    return harness.accessibility()


class NeverMaps(harness.Bare):
    """A bare Xvfb whose window manager takes the requests to map windows and
    never maps them: the window opens unseen, and is found unmapped."""

    def open(self, test):
        xvfb, screen, xsettings = super().open(test)
        screen.root.change_attributes(event_mask=harness.X.SubstructureRedirectMask)
        screen.d.sync()
        return xvfb, screen, xsettings

    def find(self, w, timeout):
        return wait_until(w.unmapped_window, timeout)


# The desktops a case runs its window on: none (a bare X server), KWin
# (compositing), or a window manager that never maps it.
KWIN = harness.Managed(compose=True)
NEVER_MAPS = NeverMaps()


class Run(harness.WindowUnderTest):
    """One program on an X server of its own, its window, and its
    application on the accessibility bus."""

    def button(self, index):
        return self.elements[2 + index]

    def click(self, index):
        """The button's "click" action, as a screen reader runs it."""
        return self.client.Atspi.Action.do_action(self.button(index), 0)

    def unmapped_window(self):
        """The program's top-level window, while it has never been mapped."""
        for w in self.screen.root.query_tree().children:
            try:
                if self.screen.title_of(w) == TITLE:
                    return w if w.get_attributes().map_state == harness.X.IsUnmapped else None
            except harness.XError:
                continue
        return None

    def is_mine(self, accessible):
        try:
            return accessible is not None and accessible.get_process_id() == self.program.proc.pid
        except Exception:
            return False


class Tree(unittest.TestCase):
    def test_tree_roles_states_and_texts(self):
        Role = harness_role()
        bad_release = (harness.release_text(None).encode()
                       + b'VERSION_ID="25\xff\xfe\x00x\xc3"\n')
        cases = [
            # writable, version, release, state line, version line, gate open
            ("false", "25", None, START_ON, VERSION_25, True),
            ("true", "24", None, START_OFF, VERSION_24, False),
            # Bytes that are no text reach the bus as the marks drawn for them.
            ("TRUE", "25", bad_release, START_UNKNOWN,
             "系统版本: 25\ufffd\ufffd\ufffdx\ufffd", True),
        ]
        for writable, version, release, state, version_line, open_gate in cases:
            with self.subTest(version=version_line):
                r = Run(self, writable=writable, version=version, release=release)
                c = r.client
                self.assertEqual(r.app.get_role(), Role.APPLICATION)
                self.assertEqual(r.app.get_name(), APP)
                self.assertEqual(r.app.get_child_count(), 1)
                self.assertEqual((r.frame.get_role(), r.frame.get_name()), (Role.FRAME, TITLE))
                self.assertLessEqual({"enabled", "sensitive", "showing", "visible", "resizable"},
                                     c.states(r.frame))
                self.assertNotIn("busy", c.states(r.frame))
                self.assertEqual([e.get_role() for e in r.elements],
                                 [Role.LABEL, Role.LABEL, Role.PUSH_BUTTON, Role.PUSH_BUTTON,
                                  Role.NOTIFICATION])
                self.assertEqual([e.get_name() for e in r.elements],
                                 [state, version_line] + BUTTON_TEXTS + [""])
                self.assertEqual([c.text(e) for e in (r.elements[0], r.elements[1],
                                                      r.elements[4])],
                                 [state, version_line, ""])
                for e in r.elements[:4]:
                    self.assertLessEqual({"showing", "visible"}, c.states(e), e.get_name())
                self.assertFalse({"showing", "visible"} & c.states(r.elements[4]),
                                 "the hidden notice is showing")
                for i in range(2):
                    b = r.button(i)
                    states = c.states(b)
                    if open_gate:
                        self.assertLessEqual(USABLE, states, BUTTON_TEXTS[i])
                    else:
                        self.assertFalse(USABLE & states, f"{BUTTON_TEXTS[i]}: {states}")
                    self.assertEqual(c.Atspi.Action.get_n_actions(b), 1)
                    self.assertEqual(c.Atspi.Action.get_action_name(b, 0), "click")
                self.check_extents(r)

    def check_extents(self, r):
        """Where the client is told the frame and the buttons are is where
        the pixels show them."""
        Atspi = r.client.Atspi
        img = r.screen.settled(r.win)
        self.assertIsNotNone(img, "the window never settled")
        x, y, width, height = r.screen.geometry(r.win)
        frame = Atspi.Component.get_extents(r.frame, Atspi.CoordType.SCREEN)
        self.assertEqual((frame.x, frame.y, frame.width, frame.height), (x, y, width, height))
        bands = [b for b in img.layout() if b[0] == "button"]
        self.assertEqual(len(bands), 2, f"bands {img.layout()}")
        for i, (_, y0, y1, _) in enumerate(bands):
            e = Atspi.Component.get_extents(r.button(i), Atspi.CoordType.SCREEN)
            self.assertLessEqual(abs(e.y - (y + y0)), 2, f"button {i} top {e.y} vs {y + y0}")
            self.assertLessEqual(abs(e.y + e.height - (y + y1)), 2, f"button {i} bottom")
            self.assertGreater(e.width, width // 2)


class Desktop(unittest.TestCase):
    def test_a_client_reads_the_desktop_after_the_program_left(self):
        # A screen reader lets go of the application while the program runs,
        # and goes on reading the desktop once it has left. The application's
        # place among the desktop's children is the registry's: with an index
        # of its own there, the client unreferenced freed objects once the
        # program had left, which GLib tells.
        c = session()[1]
        first = Run(self)
        self.assertEqual(first.app.get_index_in_parent(), -1)
        pid = first.program.proc.pid
        first.app = first.frame = first.elements = None
        c.events.clear()
        gc.collect()
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            self.assertEqual(first.close(10), 0)
            self.assertTrue(wait_until(lambda: pid not in c.applications(), 5, 0.05),
                            "the program stayed on the desktop")
            second = Run(self)
            self.assertIn(second.program.proc.pid, c.applications())
            self.assertEqual([e.get_role() for e in second.elements[2:4]],
                             [harness_role().PUSH_BUTTON] * 2)
        self.assertEqual([str(w.message) for w in told], [], "GLib's warnings in the client")


def harness_role():
    return session()[1].Atspi.Role


class Actions(unittest.TestCase):
    def test_click_runs_the_chain_and_the_events_follow(self):
        # Both chains, the failure line too: every change of the state line
        # and the notice reaches the client as the events a screen reader
        # presents.
        cases = [
            ("false", 0, None, ENABLE_CHAIN, START_ON, CHANGED_OFF, NOTICE),
            ("true", 1, None, DISABLE_CHAIN, START_OFF, CHANGED_ON, NOTICE),
            ("false", 0, "enable", ENABLE_CHAIN, START_ON, None, FAILURE_LINE),
        ]
        for writable, button, fail, chain, before, after, notice in cases:
            with self.subTest(button=BUTTON_TEXTS[button], fail=fail):
                r = Run(self, writable=writable)
                c = r.client
                status, hint = r.elements[0], r.elements[4]
                if fail:
                    r.sim.fail(fail)
                # The chain takes a moment, as authentication does: long
                # enough to see the frame busy.
                r.sim.delay(0.5)
                since = len(c.events)
                r.click(button)
                self.assertTrue(r.wait_chains(1), "no chain ran")
                self.assertEqual(r.chains(), [chain])

                def on(kind, source, data=None, detail1=None):
                    return lambda e: (e.type == kind and r.is_mine(e.source)
                                      and e.source == source
                                      and (data is None or e.data == data)
                                      and (detail1 is None or e.detail1 == detail1))
                self.assertIsNotNone(c.wait_event(on("object:state-changed:busy", r.frame,
                                                     detail1=1), 5, since), "frame never busy")
                shown = c.wait_event(on("object:state-changed:showing", hint, detail1=1), 5, since)
                self.assertIsNotNone(shown, "no SHOWING on the notice")
                self.assertIsNotNone(c.wait_event(on("object:state-changed:busy", r.frame,
                                                     detail1=0), 5, since), "frame stays busy")
                self.assertEqual(hint.get_name(), notice)
                self.assertEqual(c.text(hint), notice)
                self.assertLessEqual({"showing", "visible"}, c.states(hint))
                if after:
                    for kind, text in (("object:text-changed:delete", before),
                                       ("object:text-changed:insert", after)):
                        self.assertIsNotNone(c.wait_event(on(kind, status, text), 2, since),
                                             f"no {kind} {text!r} on the state line")
                    self.assertIsNotNone(
                        c.wait_event(on("object:property-change:accessible-name", status),
                                     2, since), "no name change on the state line")
                    self.assertEqual(c.text(status), after)
                else:
                    self.assertFalse([e for e in c.events[since:] if e.source == status],
                                     "the state line changed")
                    self.assertEqual(c.text(status), before)
                hidden = c.wait_event(on("object:state-changed:showing", hint, detail1=0),
                                      NOTICE_DELAY + 3, since)
                self.assertIsNotNone(hidden, "the notice never stopped SHOWING")
                self.assertTrue(NOTICE_MIN <= hidden.time - shown.time <= NOTICE_MAX,
                                f"notice shown for {hidden.time - shown.time:.2f} s")
                self.assertFalse({"showing", "visible"} & c.states(hint))

    def test_actions_dropped(self):
        # On a disabled button, and on either button while a chain runs. (The
        # bridge answers a client's DoAction before it runs the action, so
        # only what happens tells.) While the chain runs, both buttons say
        # what they are drawn as: neither enabled nor sensitive, told by
        # state changes when it begins and when it ends. The one with the
        # keyboard focus keeps it, and stays focusable as in GTK and Qt.
        r = Run(self, version="24")
        r.click(0)
        time.sleep(1.5)
        self.assertEqual(r.chains(), [], "a disabled button ran its chain")
        r = Run(self)
        c = r.client
        for i in range(2):
            self.assertLessEqual(USABLE, c.states(r.button(i)), f"button {i} before the chain")
        r.screen.focus(r.win)
        since = len(c.events)
        r.screen.key("Tab")
        self.assertIsNotNone(c.wait_event(
            lambda e: (e.type == "object:state-changed:focused" and e.source == r.button(0)
                       and e.detail1 == 1), 5, since), "no focus on the first button")
        r.sim.hold()
        since = len(c.events)
        r.click(0)
        self.assertTrue(r.wait_chains(1), "no chain ran")
        self.assert_buttons_told(r, since, 0)
        self.assertIn("busy", c.states(r.frame))
        for i, focus in ((0, {"focusable", "focused"}), (1, set())):
            states = c.states(r.button(i))
            self.assertFalse({"enabled", "sensitive"} & states, f"button {i} while busy: {states}")
            self.assertEqual({"focusable", "focused"} & states, focus,
                             f"button {i}'s focus while busy")
        r.click(1)
        r.click(0)
        # Time for the two actions to be run, while the chain is held.
        time.sleep(1.5)
        self.assertIn("busy", c.states(r.frame))
        since = len(c.events)
        r.sim.hold(False)
        self.assertTrue(wait_until(lambda: "busy" not in c.states(r.frame), 5),
                        "the chain never ended")
        self.assert_buttons_told(r, since, 1)
        for i in range(2):
            self.assertLessEqual(USABLE, c.states(r.button(i)), f"button {i} after the chain")
        time.sleep(1.5)
        self.assertEqual(r.chains(), [ENABLE_CHAIN], "an action ran after the chain")

    def assert_buttons_told(self, r, since, value):
        """Both buttons' enabled and sensitive states seen to change to
        `value` (1: usable again) from event `since` on."""
        for i in range(2):
            for state in ("enabled", "sensitive"):
                kind = "object:state-changed:" + state
                seen = r.client.wait_event(
                    lambda e: (e.type == kind and r.is_mine(e.source)
                               and e.source == r.button(i) and e.detail1 == value), 5, since)
                self.assertIsNotNone(seen, f"no {state}={value} on button {i}")


class Focus(unittest.TestCase):
    def test_window_focus_and_tab(self):
        r = Run(self)
        c = r.client
        root = r.screen.root

        def moved(kind, source, detail1=None):
            return lambda e: (e.type == kind and e.source == source
                              and (detail1 is None or e.detail1 == detail1))
        # The window loses the focus, then gets it back: deactivate, activate.
        for target, kind, active in ((root, "window:deactivate", False),
                                     (r.win, "window:activate", True)):
            since = len(c.events)
            r.screen.focus(target)
            self.assertIsNotNone(c.wait_event(moved(kind, r.frame), 5, since), f"no {kind}")
            self.assertEqual("active" in c.states(r.frame), active)
        # Tab puts the keyboard focus on the first button, Tab again on the
        # second one, which it leaves first.
        since = len(c.events)
        r.screen.key("Tab")
        first = c.wait_event(moved("object:state-changed:focused", r.button(0), 1), 5, since)
        self.assertIsNotNone(first, "no focus on the first button")
        self.assertIn("focused", c.states(r.button(0)))
        since = len(c.events)
        r.screen.key("Tab")
        left = c.wait_event(moved("object:state-changed:focused", r.button(0), 0), 5, since)
        got = c.wait_event(moved("object:state-changed:focused", r.button(1), 1), 5, since)
        self.assertIsNotNone(left, "the first button kept the focus")
        self.assertIsNotNone(got, "no focus on the second button")
        self.assertLess(c.events.index(left), c.events.index(got))
        self.assertEqual(["focused" in c.states(r.button(i)) for i in range(2)], [False, True])


class Unseen(unittest.TestCase):
    """A window that no one sees still tells screen readers what it is: an
    action that begins or ends while it is minimised or unmapped, and all of
    it when it opens unseen."""

    def test_busy_and_idle_told_while_unseen(self):
        # Dismissed authentications, so that no text changes: only the
        # buttons' states tell that an action runs and that it has ended.
        # The first begins in sight and ends unseen, the second begins and
        # ends unseen.
        for how, desktop in (("minimised", KWIN), ("unmapped", None)):
            with self.subTest(how):
                r = Run(self, desktop=desktop)
                r.sim.dismiss()
                r.sim.hold()
                r.click(0)
                self.assertTrue(r.wait_chains(1), "no chain ran")
                self.assert_busy(r, True, "in sight")
                if how == "minimised":
                    r.screen.minimise(r.win)
                    hidden = lambda: r.screen.minimised(r.win)  # noqa: E731
                else:
                    r.win.unmap()
                    r.screen.d.sync()
                    hidden = r.unmapped
                self.assertTrue(wait_until(hidden, 5), f"never {how}")
                r.sim.hold(False)
                self.assert_busy(r, False, f"ended while {how}")
                r.sim.hold()
                r.click(1)
                self.assertTrue(r.wait_chains(2), f"no chain ran while {how}")
                self.assert_busy(r, True, f"begun while {how}")
                r.sim.hold(False)
                self.assert_busy(r, False, f"begun and ended while {how}")
                self.assertTrue(hidden(), f"no longer {how}")

    def test_a_window_opened_unseen_is_on_the_bus(self):
        # Under a window manager that never maps it: its elements as they
        # are, and a click's action, busy and idle again.
        r = Run(self, desktop=NEVER_MAPS, settle=False)
        c = r.client
        self.assertEqual([e.get_name() for e in r.elements],
                         [START_ON, VERSION_25] + BUTTON_TEXTS + [""])
        self.assertEqual(c.text(r.elements[0]), START_ON)
        self.assert_busy(r, False, "opened unseen")
        r.sim.dismiss()
        r.sim.hold()
        r.click(0)
        self.assertTrue(r.wait_chains(1), "no chain ran")
        self.assert_busy(r, True, "unseen")
        r.sim.hold(False)
        self.assert_busy(r, False, "unseen, after the chain")
        self.assertEqual(r.win.get_attributes().map_state, harness.X.IsUnmapped,
                         "the window was mapped")

    def assert_busy(self, r, busy, when):
        """The frame BUSY and both buttons neither ENABLED nor SENSITIVE, or
        the frame not BUSY and both buttons usable, read through AT-SPI."""
        c = r.client

        def told():
            states = [c.states(r.button(i)) for i in range(2)]
            if busy:
                return ("busy" in c.states(r.frame)
                        and not any({"enabled", "sensitive"} & s for s in states))
            return "busy" not in c.states(r.frame) and all(USABLE <= s for s in states)
        self.assertTrue(wait_until(told, 5),
                        f"{'busy' if busy else 'idle'} not told ({when}): frame "
                        f"{sorted(c.states(r.frame))}, buttons "
                        f"{[sorted(c.states(r.button(i))) for i in range(2)]}")


class ScreenReader(unittest.TestCase):
    """Orca itself, reading what it would speak from its debug log."""

    def test_orca_speaks_the_window(self):
        bus, _ = session()
        r = Run(self)
        log = os.path.join(r.sim.root, "orca.log")
        prefs = os.path.join(r.sim.root, "orca-prefs")
        env = dict(os.environ, **bus.env, DISPLAY=r.xvfb.name)
        with open(os.path.join(r.sim.root, "orca.out"), "wb") as out:
            # In a PID namespace of its own, where Orca finds no other Orca
            # of the same user to give way to.
            orca = subprocess.Popen(
                ["unshare", "--pid", "--mount", "--fork", "--mount-proc", "--kill-child",
                 "/usr/bin/python3", "-c", ORCA_LINE_BUFFERED, log, "-u", prefs],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                start_new_session=True)
        self.addCleanup(lambda: (os.killpg(orca.pid, signal.SIGKILL), orca.wait()))
        spoken = Transcript(log)
        self.assertTrue(spoken.wait("Screen reader on.", 60, orca), "Orca never started")
        # Orca watches window activation: the focus goes away and back.
        r.screen.focus(r.screen.root)
        time.sleep(0.3)
        r.screen.focus(r.win)
        self.assertTrue(spoken.wait(TITLE + " frame", 20, orca),
                        f"Orca did not speak the window; it said {spoken.lines()}")
        r.screen.key("Tab")
        self.assertTrue(spoken.wait(BUTTON_TEXTS[0] + " push button", 20, orca),
                        f"Orca did not speak the button; it said {spoken.lines()}")
        r.screen.key("space")
        self.assertTrue(r.wait_chains(1), "Space ran no chain")
        self.assertTrue(spoken.wait("notification " + NOTICE, 20, orca),
                        f"Orca did not speak the notice; it said {spoken.lines()}")
        print("\nOrca said:", *spoken.lines(), sep="\n  ", file=sys.stderr)


# Orca, with its debug log written line by line (it buffers it otherwise),
# so that the test can wait on what it has spoken.
ORCA_LINE_BUFFERED = r"""
import builtins, runpy, sys
log = sys.argv[1]
plain_open = builtins.open
def line_buffered(file, mode="r", *args, **kwargs):
    if file == log:
        kwargs["buffering"] = 1
    return plain_open(file, mode, *args, **kwargs)
builtins.open = line_buffered
sys.argv = ["orca", "--debug-file", log] + sys.argv[2:]
runpy.run_path("/usr/bin/orca", run_name="__main__")
"""


class Transcript:
    """What Orca would have spoken: the SPEECH OUTPUT lines of its debug log."""

    LINE = re.compile(r"SPEECH OUTPUT: '(.*?)'")

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return [m.group(1) for m in map(self.LINE.search, f) if m]
        except FileNotFoundError:
            return []

    def wait(self, text, timeout, orca):
        """Waits until Orca has spoken a line that starts with `text`."""
        def look():
            if orca.poll() is not None:
                raise AssertionError(f"Orca ended with {orca.returncode}")
            return any(line.startswith(text) for line in self.lines())
        return wait_until(look, timeout, 0.1)


class HungBus(unittest.TestCase):
    def test_window_usable_with_a_hung_session_bus(self):
        # A session bus that accepts the connection and never answers: the
        # program asks it for the accessibility bus off the UI thread, so the
        # window answers, switches, repaints and closes as always.
        hung = harness.HungBus()
        self.addCleanup(hung.stop)
        r = Run(self, bus={"DBUS_SESSION_BUS_ADDRESS": hung.address}, settle=False)
        self.assertTrue(wait_until(lambda: hung.accepted > 0, 10),
                        "the program never asked the session bus")
        time.sleep(0.5)
        r.screen.watch_root()
        stamp = 515151
        r.screen.ping(r.win, stamp)
        self.assertIsNotNone(r.screen.ping_reply(stamp, 2), "no answer to _NET_WM_PING")
        img = r.screen.settled(r.win)
        self.assertIsNotNone(img, "the window never painted its buttons")
        bands = [b for b in img.layout() if b[0] == "button"]
        _, _, width, _ = r.screen.geometry(r.win)
        r.screen.click(r.win, width // 2, (bands[0][1] + bands[0][2]) // 2)
        self.assertTrue(r.wait_chains(1), "the click ran no chain")
        self.assertTrue(wait_until(lambda: r.screen.grab(r.win).has_red(), 5),
                        "no notice painted after the switch")
        self.assertEqual(r.chains(), [ENABLE_CHAIN])
        closed = time.monotonic()
        r.screen.delete_window(r.win)
        self.assertEqual(r.program.wait(3), 0, "no clean exit while the bus hangs")
        self.assertLess(time.monotonic() - closed, 3)
        self.assertEqual(r.program.stderr(), "", "said while the bus only took its time")

    def test_closes_while_the_connect_to_the_session_bus_hangs(self):
        # A session bus whose backlog is full: the worker's connect never
        # completes, and nothing can cut it short. The window still closes
        # within its bound, without a word.
        hung = harness.HungBus(full=True)
        self.addCleanup(hung.stop)
        r = Run(self, bus={"DBUS_SESSION_BUS_ADDRESS": hung.address}, settle=False)
        self.assertTrue(wait_until(lambda: hung.connecting(r.program.proc.pid), 10),
                        "the program never tried to connect to the session bus")
        self.assertIsNotNone(r.screen.settled(r.win), "the window never painted its buttons")
        closed = time.monotonic()
        r.screen.delete_window(r.win)
        self.assertEqual(r.program.wait(3), 0, "no clean exit while the connect hangs")
        self.assertLess(time.monotonic() - closed, 3)
        self.assertEqual(r.program.stderr(), "")


if __name__ == "__main__":
    harness.main()
