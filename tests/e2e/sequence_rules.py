"""The rules of the random sequences: what a user, the authentication and
the tool may do next to the real tovrik-control (Hypothesis' stateful
testing), each step run by sequence_driver.py's Driver and checked there;
and the fixed sequence of what the random ones make only when the timing
allows."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402
from sequence_driver import (LINGER, SLOW_AUTH, WORK, BudgetSpent, Driver, shared,  # noqa: E402
                             step)
from sequence_model import Tool  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (RuleBasedStateMachine, initialize, precondition,  # noqa: E402
                                 rule)
from Xlib import X  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

# What the tool does from now on, by name: what changes, and to what.
TOOL_CHANGES = {
    "it succeeds": ("fails", None),
    "enable fails": ("fails", "enable"),
    "disable fails": ("fails", "disable"),
    "status fails": ("fails", "status"),
    "deepin 25's report": ("report", "deepin 25"),
    "the older report": ("report", "older shape"),
    "report Enable: true": ("report", "true"),
    "report Enable: false": ("report", "false"),
    "report Enable: 维护中": ("report", "维护中"),
    "switches at once": ("work", 0),
    f"switches take {WORK} s": ("work", WORK),
    "no helper": ("helper", None),
    f"switches leave a helper holding stdout {LINGER} s": ("helper", ("enable", "disable")),
    f"every call leaves a helper holding stdout {LINGER} s":
        ("helper", ("enable", "disable", "status")),
}



class Sequences(Driver, RuleBasedStateMachine):
    """The steps a sequence is made of, as Hypothesis chooses them."""

    # -- the simulated system and the model of it ------------------------------
    @initialize(writable=st.sampled_from(["false", "true"]), old_report=st.booleans())
    def begin(self, writable, old_report):
        if (not self.fixed and shared().program_steps >= shared().total_steps
                and shared().first_failure is None):
            raise BudgetSpent()
        shared().steps += 1
        self.steps += 1
        self.say(f"begin(writable={writable!r}, old_report={old_report!r})")
        self.sim = harness.SimulatedDeepin(writable)
        self.sim.old_report(old_report)
        self.system = Tool(writable)  # the model of the simulated deepin
        self.last_chain_began = 0.0
        self.pointer, self.came_back = None, False
        self.started = False
        # The client records every event; none of them is needed here.
        shared().client.events.clear()
        shared().screen.park_pointer()

    # -- steps: the user ---------------------------------------------------------
    def window_open(self):
        return self.phase == "open"

    def settled(self):
        return not self.pending

    # Three rules, so that taps come more often than the other steps, and
    # that a sequence of Hypothesis' (which leaves out a random part of the
    # rules in each) seldom has none.
    @precondition(window_open)
    @rule(button=st.sampled_from([0, 1]), from_outside=st.booleans())
    @step()
    def click(self, button, from_outside):
        """Press and release 30 ms apart; the pointer perhaps coming from
        outside the window first."""
        self.tap(button, "fast", from_outside)

    @precondition(window_open)
    @rule(button=st.sampled_from([0, 1]), from_outside=st.booleans())
    @step()
    def slow_click(self, button, from_outside):
        """Press and release 150 ms apart."""
        self.tap(button, "slow", from_outside)

    @precondition(window_open)
    @rule(button=st.sampled_from([0, 1]))
    @step()
    def tab_and_enter(self, button):
        self.tap(button, "keys")

    @precondition(window_open)
    @rule()
    @step(touches_program=False)
    def look(self):
        self.look_at_the_window()

    @precondition(window_open)
    @rule()
    @step()
    def minimise_and_start(self):
        """Minimised, as the title bar's button does; a start brings it back."""
        screen = shared().screen
        screen.minimise(self.win)
        assert wait_until(lambda: screen.minimised(self.win), 3, 0.02), "never minimised"
        self.start_again()
        assert wait_until(lambda: self.mapped() and not screen.minimised(self.win), 3, 0.02), (
            f"a start left the window minimised; its state {sorted(screen.net_state(self.win))}")
        shared().saw("minimised windows brought back")

    @precondition(window_open)
    @rule(by=st.sampled_from(["an application", "a popup"]), seconds=st.sampled_from([0.2, 1.0]))
    @step()
    def cover(self, by, seconds):
        """Another application's window over this one, active, or a popup
        (a menu, a notice) that takes no focus, for a while; then closed,
        and the window must draw again what it covered."""
        screen = shared().screen
        frame = screen.frame_of(self.win)
        if by == "a popup":
            screen.cover(frame, seconds)
        else:
            self.cover_by_an_application(frame, seconds)
        shared().saw(f"covers by {by}")
        assert wait_until(lambda: len([b for b in screen.seen(self.win).layout()
                                       if b[0] == "button"]) == 2, 2, 0.05), (
            "the window did not draw again what was covered")
        self.look_at_the_window()

    @precondition(window_open)
    @rule()
    @step()
    def pointer_out_and_back(self):
        d = shared().screen.d
        x, y, width, height = shared().screen.geometry(self.win)
        back = self.pointer or (x + width // 2, y + height // 4)
        xtest.fake_input(d, X.MotionNotify, x=1, y=1)
        d.sync()
        time.sleep(0.1)
        xtest.fake_input(d, X.MotionNotify, x=back[0], y=back[1])
        d.sync()
        time.sleep(0.1)
        self.pointer, self.came_back = back, True

    @precondition(window_open)
    @rule(then_start=st.booleans(), by=st.sampled_from(["WM_DELETE_WINDOW", "task bar"]))
    @step()
    def close(self, then_start, by):
        """Closed as the window manager's title bar button does, or as a
        task bar asks the manager to (_NET_CLOSE_WINDOW)."""
        self.close_window(by)
        if then_start:
            self.start_program()

    @precondition(lambda self: self.phase == "open" and not self.pending)
    @rule(button=st.sampled_from([0, 1]), then_start=st.booleans(),
          by=st.sampled_from(["WM_DELETE_WINDOW", "task bar"]))
    @step()
    def close_during_a_chain(self, button, then_start, by):
        """A click whose authentication takes the user 3 s, and the window
        closed meanwhile; then perhaps a start."""
        delay = self.system.delay
        self.system.delay = SLOW_AUTH
        self.sim.delay(SLOW_AUTH)
        try:
            self.tap(button, "fast")
        finally:
            self.system.delay = delay
            self.sim.delay(delay or None)
        self.close_window(by)
        if then_start:
            self.start_program()

    @rule()
    @step()
    def start(self):
        self.start_program()

    @precondition(lambda self: self.phase == "none")
    @rule()
    @step()
    def start_with_a_slow_query(self):
        """A start whose start-up query waits on the authentication, and a
        second start meanwhile."""
        self.launch(slow_query=True)
        self.phase = "open"

    @precondition(lambda self: self.phase != "none")
    @rule(what=st.sampled_from(["chain", "notice", "moment"]))
    @step()
    def wait(self, what):
        if what == "chain":
            if self.running is not None:
                self.await_result()
            if self.phase == "closed":
                self.phase = "none"
            self.pending = False
        elif (what == "notice" and self.window == "open" and self.running is None
              and self.notice_expected(time.monotonic(), time.monotonic()) is not False):
            self.watch_the_notice_go()
        else:
            time.sleep(1.0)

    # -- steps: the system -----------------------------------------------------
    @precondition(settled)
    @rule(answer=st.sampled_from(["accept", "deny", "dismiss"]), after_3_s=st.booleans())
    @step(touches_program=False)
    def authentication(self, answer, after_3_s):
        """How the authentication of the next calls goes: accepted, refused
        (127) or dismissed (126); at once or after the user's 3 s."""
        self.system.auth = answer
        self.system.delay = SLOW_AUTH if after_3_s else 0
        self.sim.deny(answer == "deny")
        self.sim.dismiss(answer == "dismiss")
        self.sim.delay(self.system.delay or None)

    @precondition(settled)
    @rule(change=st.sampled_from(list(TOOL_CHANGES)))
    @step(touches_program=False)
    def tool(self, change):
        """What the tool does from now on: one change."""
        what, value = TOOL_CHANGES[change]
        system = self.system
        if what == "fails":
            if system.failing:
                self.sim.fail(system.failing, False)
            system.failing = value
            if value:
                self.sim.fail(value)
        elif what == "report":
            self.sim.old_report(value == "older shape")
            system.report = value if value in ("true", "false", "维护中") else None
            self.sim.report(system.report)
        elif what == "work":
            system.work = value
            self.sim.work(value or None)
        elif what == "helper":
            self.sim.linger(None, ("enable", "disable", "status"))
            if value:
                self.sim.linger(LINGER, value)
            system.lingering = value or ()

    # -- steps of the fixed sequence alone ----------------------------------------
    @step(touches_program=False)
    def hold_authentication(self):
        """From now on pkexec, past its delay, waits until released: a chain
        that surely runs while the steps after it look at the window, however
        slowly a loaded machine takes them."""
        self.holding = True
        self.sim.hold(True)

    @step(touches_program=False)
    def release_authentication(self):
        self.release_the_hold()


# Run after the seeded ones, as it is: what those seldom or never make, or
# make only when the timing allows, and a check relies on. A look and a tap
# while a chain runs, a look at the notice and its end, a dismissed
# authentication, and a window closed during a chain, brought back by a
# start or outlived by the program until the chain's end.
FIXED_SEQUENCE = [
    ("begin", {"writable": "false", "old_report": False}),
    ("start", {}),
    ("authentication", {"answer": "accept", "after_3_s": True}),
    ("tool", {"change": f"switches take {WORK} s"}),
    # Held, so that the look comes while it runs on a loaded machine too.
    ("hold_authentication", {}),
    ("click", {"button": 0, "from_outside": False}),
    ("slow_click", {"button": 1, "from_outside": True}),
    ("look", {}),
    ("release_authentication", {}),
    ("wait", {"what": "chain"}),
    ("look", {}),
    ("wait", {"what": "notice"}),
    ("tool", {"change": "switches at once"}),
    # Past the latest that the notice's timer may fire: the model then
    # knows that the dismissal shows nothing at once, not just after 5 s.
    ("wait", {"what": "moment"}),
    ("look", {}),
    ("authentication", {"answer": "dismiss", "after_3_s": False}),
    ("tab_and_enter", {"button": 1}),
    ("authentication", {"answer": "accept", "after_3_s": False}),
    # Held, so that the close, and the start, come before the chain's end
    # however loaded the machine.
    ("hold_authentication", {}),
    ("close_during_a_chain", {"button": 1, "then_start": True, "by": "WM_DELETE_WINDOW"}),
    ("release_authentication", {}),
    ("wait", {"what": "chain"}),
    ("hold_authentication", {}),
    ("close_during_a_chain", {"button": 0, "then_start": False, "by": "task bar"}),
    ("release_authentication", {}),
    ("wait", {"what": "chain"}),
]


def run_fixed_sequence():
    machine = Sequences()
    machine.fixed = True
    try:
        for name, args in FIXED_SEQUENCE:
            getattr(machine, name)(**args)
    finally:
        machine.teardown()

