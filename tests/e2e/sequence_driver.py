"""The driver of the random sequences (test_sequences.py): what every
sequence shares (one X server under KWin, one session bus and its AT-SPI
client, the counts), and Driver, which runs the program as a
harness.WindowUnderTest and compares what it shows, prints and runs with
the model of sequence_model.py after every step. The rules that choose the
steps are sequence_rules.py's."""

import functools
import math
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402
from harness.expected import DISABLED_FACE, USABLE  # noqa: E402
from sequence_model import DISMISSED, NOTICE, Clock, Window, failure_line  # noqa: E402
from hypothesis import note, reject  # noqa: E402
from hypothesis.control import current_build_context  # noqa: E402
from hypothesis.errors import InvalidArgument  # noqa: E402
from Xlib import X  # noqa: E402

# Every sequence's steps on stderr as it ends (TOVRIK_SEQUENCE_VERBOSE=1).
VERBOSE = os.environ.get("TOVRIK_SEQUENCE_VERBOSE") == "1"

# Bounds that hold with both cores loaded by other work:
# a timer seen to fire late (the loop woken late, the frame, the bus),
LATE = 1.0
# from a chain's last step to its result in the window,
RESULT_TIMEOUT = 4.0
# from the start-up query's last step to the window on screen,
START_TIMEOUT = 5.0
# a helper's hold on the tool's stdout: well past both, so that a result
# that waits for the helper shows as late,
LINGER = 8
# the authentication that the user takes time for, and a switch's work,
SLOW_AUTH = 3
WORK = 2
# ImGui's double-click time (0.3 s): a press that soon after a chain began
# is dropped on purpose,
TAP_GUARD = 0.5
# and the CPU of an idle program: a loop that spins takes a core, a frame or
# two (a timer, the bus) a tick or so.
IDLE_WINDOW = 0.3
IDLE_TICKS = 4
# The shortest sequence that counts, its first step (the simulated system's
# start) included.
MIN_STEPS = 4


def shared():
    """The one Shared of this process, made by the first group that runs."""
    global SHARED
    if SHARED is None:
        SHARED = Shared()
    return SHARED



class Shared:
    """What every sequence shares: one X server and its window manager, one
    session bus and its AT-SPI client (libatspi connects once per process),
    and the counts."""

    def __init__(self):
        self.bus, self.client = harness.accessibility()
        self.xvfb = harness.Xvfb()
        self.kwin = harness.KWin(self.xvfb)
        self.screen = harness.Screen(self.xvfb)
        self.disabled_face = self.face_of_a_disabled_button()
        self.sequences = 0
        self.steps = 0
        self.program_steps = 0
        self.rejected = 0
        self.seen = {}  # what the steps made happen, counted
        self.helpers = set()  # pids of the tool's helpers that may still run
        # The budget is a count of steps that act on the program, whatever
        # sequences they make up: Hypothesis' first sequences are short
        # ones, and the system's steps take no time.
        self.total_steps = int(os.environ.get("TOVRIK_SEQUENCE_TOTAL_STEPS", "45"))
        self.failing = None  # (steps, log, error) of the shortest failure seen
        self.first_failure = None
        self.shrink_budget = float(os.environ.get("TOVRIK_SEQUENCE_SHRINK", "150"))

    def face_of_a_disabled_button(self):
        """The face that the window draws a disabled button with: that of
        a window whose buttons version 24 disables, on the same screen."""
        sim = harness.SimulatedDeepin(version="24")
        program = harness.Program(harness.binary(), self.xvfb, sim)
        try:
            win = self.screen.find_client(proc=program.proc, timeout=15)
            assert win is not None, "no window of version 24; stderr: " + program.stderr()
            img = self.screen.settled(win)
            assert img is not None, "the window of version 24 never settled"
            faces = {band[3] for band in img.layout() if band[0] == "button"}
            assert faces == {DISABLED_FACE}, (
                "the disabled buttons' faces: " + ", ".join(f"#{f:06x}" for f in faces))
            self.screen.delete_window(win)
            rc = program.wait(RESULT_TIMEOUT)
            assert rc == 0, f"the window of version 24: exit status {rc}; {program.stderr()}"
            return faces.pop()
        finally:
            program.stop()
            sim.cleanup()

    def stop(self):
        self.screen.close()
        self.kwin.stop()
        self.xvfb.stop()

    def record_failure(self, steps, log, error):
        if self.first_failure is None:
            self.first_failure = time.monotonic()
        # The shrinker's later sequences of a length are the simpler ones.
        if self.failing is None or steps <= self.failing[0]:
            self.failing = (steps, list(log), f"{type(error).__name__}: {error}")

    def saw(self, what):
        self.seen[what] = self.seen.get(what, 0) + 1

    def shrink_time_left(self):
        return (self.first_failure is None
                or time.monotonic() - self.first_failure < self.shrink_budget)


SHARED = None


# Both end the run from inside a sequence. Hypothesis passes on a
# KeyboardInterrupt as it is; any other exception it either takes for a
# failure or, if no Exception, records as the end of the sequence's data,
# which then disagrees with the earlier runs.
class BudgetSpent(KeyboardInterrupt):
    """Ends the run between two sequences once it has run its steps."""


class ShrinkingTookTooLong(KeyboardInterrupt):
    """Ends the run once shrinking a failure has had its time."""


class Chain:
    """A chain the model expects to run: when it was tapped, what it must do
    and leave, and when it may end."""

    def __init__(self, button, tapped, delay, answer, work, journal, result, helper,
                 held=False):
        self.button = button
        self.tapped = tapped
        self.delay, self.work = delay, work
        self.answer = answer
        self.journal = journal  # the tool's journal, all of it, after the chain
        self.result = result    # (state, error) as the program gets it; error None: succeeded
        self.line = None if result[1] is None else failure_line(result[1])  # on stdout
        self.helper = helper
        # Held, it may end at no time the model knows until it is released.
        self.earliest_end = self.latest_end = math.inf
        if not held:
            self.release(tapped)

    def release(self, at):
        """pkexec goes on past its delay from `at` on: its delay began after
        the tap, and the hold, if any, ended at `at` or later."""
        self.earliest_end = max(self.tapped + self.delay, at) + self.work
        self.latest_end = self.earliest_end + 10



def _in_hypothesis():
    try:
        current_build_context()
    except InvalidArgument:
        return False
    return True


def step(touches_program=True):
    """A step of a sequence: logged with its time, counted, followed by the
    checks; a failure is recorded with the steps that led to it."""
    def wrap(function):
        @functools.wraps(function)
        def run(self, **args):
            if not SHARED.shrink_time_left():
                raise ShrinkingTookTooLong()
            shown = ", ".join(f"{k}={v!r}" for k, v in args.items())
            self.say(f"{function.__name__}({shown})")
            SHARED.steps += 1
            SHARED.program_steps += touches_program
            self.steps += 1
            try:
                function(self, **args)
                self.check(cpu=touches_program)
            except Exception as e:
                self.failed = True
                SHARED.record_failure(self.steps, self.log, e)
                raise
        return run
    return wrap


class Driver:
    """The driver of the sequences' steps (sequence_rules.py's Sequences):
    it runs the program and compares it with the model (sequence_model.py). What decides which steps may come next (`phase`,
    `pending`) changes only by the steps themselves, never by how long
    something took, so that Hypothesis gets the same choices when it runs a
    sequence again. What the program is seen to do (`program`, `model`,
    `running`) follows the clock, and only the checks use it."""

    def __init__(self):
        super().__init__()
        self.began = time.monotonic()
        # What the sequence's window under test asserts with and cleans up.
        self.case = unittest.TestCase()
        self.w = None
        self.log = []
        self.steps = 0
        self.failed = False
        self.sim = None
        self.phase = "none"    # "open", or "closed" while a chain was pending
        self.pending = False   # a slow chain was tapped and not yet waited for
        self.program = None
        self.model = None      # the model of the program's window, while it runs
        self.clock = Clock()   # the model's, on time.monotonic()
        self.running = None    # the chain that runs, until its result was seen
        self.holding = False   # pkexec waits until released (the fixed sequence)
        self.fixed = False     # FIXED_SEQUENCE, outside the budget
        SHARED.sequences += 1

    @property
    def window(self):
        """The window: "open", "hidden" (closed during a chain) or None."""
        if self.model is None or self.model.phase == "gone":
            return None
        return self.model.phase

    # -- the log ---------------------------------------------------------------
    def say(self, text):
        line = f"{time.monotonic() - self.began:7.2f}s {text}"
        self.log.append(line)
        if _in_hypothesis():
            note(line)

    def expect_chain(self, button, tapped):
        state, error, work, helper = self.system.chain(button)
        return Chain(button, tapped, self.system.delay, self.system.answer(), work,
                     list(self.system.journal), (state, error), helper, held=self.holding)

    # -- the program ---------------------------------------------------------
    def launch(self, slow_query=False):
        """Starts the program afresh; the window shows the query's result.
        `slow_query`: the query waits on the authentication until a second
        start has come and gone."""
        self.started = True
        SHARED.saw("starts")
        state = self.system.query()
        # The slow authentication is the taps' alone: at every start it would
        # only cost the sequences its seconds.
        self.sim.delay(None)
        self.sim.hold(slow_query)
        try:
            self.w = harness.WindowUnderTest(
                self.case, desktop=harness.Managed(SHARED.xvfb, SHARED.screen), sim=self.sim,
                wait=False)
            self.program = self.w.program
            if slow_query:
                self.start_during_the_query()
        finally:
            self.sim.hold(False)
        self.win = self.w.wait_window(settle=False, accessible=False)
        self.sim.delay(self.system.delay or None)
        shown = time.time()
        # The window shows once the query has ended and not long after, a
        # helper holding the query's stdout or not. Its last step: the
        # tool's journal, or pkexec's answer when it ran nothing.
        last = os.path.join(self.sim.state,
                            "journal" if self.system.auth == "accept" else "answers")
        ended = os.stat(last).st_mtime
        assert shown - ended <= START_TIMEOUT, (
            f"the window came {shown - ended:.1f} s after the start-up query ended")
        self.frame, self.elements = self.w.accessible()
        self.model = Window(self.clock, state, late=LATE)
        self.pointer, self.came_back = None, False

    def start_during_the_query(self):
        """A second start while the start-up query waits: it hands over to
        the first, which still waits, shows nothing yet and runs nothing more."""
        began = wait_until(lambda: len(self.sim.calls()) >= len(self.system.calls), 10, 0.02)
        assert began, "the start-up query never began; stderr: " + self.program.stderr()
        self.start_again()
        SHARED.saw("second starts during the start-up query")
        assert self.alive(), f"the first start ended; stderr: {self.program.stderr()}"
        assert len(self.sim.answers()) < len(self.system.answers), "the query was not held"
        assert SHARED.screen.find_client(timeout=0) is None, "a window before the query ended"
        assert self.sim.calls() == self.system.calls, f"pkexec calls {self.sim.calls()}"

    def read(self):
        """What the window shows through AT-SPI, and when it was read."""
        return self.w.view()

    def notice_expected(self, t0, t1):
        """True or False when the notice must be shown or hidden during a
        read from t0 to t1; None when the timing leaves it open."""
        if self.running is not None and t1 >= self.running.earliest_end:
            return None  # the chain may have ended and shown its own
        self.clock.set(t0, t1)
        return self.model.notice_shown()

    def mapped(self):
        return not self.w.unmapped()

    def alive(self):
        return self.program is not None and self.program.proc.poll() is None

    def chain_done(self, chain):
        """Whether the chain's last step is in the fakes' records."""
        if len(self.sim.answers()) < len(self.system.answers):
            return False
        return chain.answer != "granted" or len(self.sim.journal()) >= len(chain.journal)

    def ending_soon(self, margin):
        """Whether the running chain may end within `margin` seconds."""
        return self.running is not None and time.monotonic() > self.running.earliest_end - margin

    def await_result(self):
        """Waits for the running chain to end, then for its result: in the
        window, or as the exit of a program whose window was closed."""
        chain = self.running
        not_yet = chain.tapped
        while True:
            t = time.monotonic()
            if self.chain_done(chain):
                break
            not_yet = t
            assert t < chain.latest_end, (
                f"the chain never ended: journal {self.sim.journal()}, "
                f"answers {self.sim.answers()}")
            time.sleep(0.02)
        ended = time.monotonic()
        self.running = None
        if chain.line is not None:
            SHARED.saw("failure lines on stdout")
        # The result cannot have come before the chain's last step, which
        # was not there at `not_yet`.
        earliest = max(not_yet, chain.earliest_end)
        state, error = chain.result
        if self.window == "hidden":
            self.clock.set(earliest, ended)
            self.model.chain_ended(state, error)
            self.await_exit(f"closed during a chain: still running {RESULT_TIMEOUT} s "
                            "after its end")
            self.say(f"  chain ended ({chain.answer}); the program exited 0 "
                     f"{time.monotonic() - ended:.2f} s later")
            SHARED.saw("exits after a chain")
            return
        line, show = self.model.outcome(state, error)

        def shown():
            t0, t1, view = self.read()
            if view["busy"] or view["line"] != line:
                return None
            return t1, view
        got = wait_until(shown, RESULT_TIMEOUT, 0.03)
        if got is None:
            _, _, view = self.read()
            seen = (["still busy"] if view["busy"] else []) + (
                [f"state line {view['line']!r}, not {line!r}"]
                if view["line"] != line else [])
            raise AssertionError(
                f"no result {RESULT_TIMEOUT} s after the chain's end: " + ", ".join(seen)
                + ("; a helper of the tool's still holds its stdout" if chain.helper else ""))
        latest, _ = got
        self.clock.set(earliest, latest)
        self.model.chain_ended(state, error)
        self.say(f"  chain ended ({chain.answer}, {chain.result}); the result "
                 f"{latest - ended:.2f} s later")
        SHARED.saw("chains shown")
        if chain.helper:
            SHARED.saw("chains leaving a helper")
        if show is not None:
            SHARED.saw("changes" if show == NOTICE else "failure lines")
        elif error == DISMISSED:
            SHARED.saw("dismissals")

    def await_exit(self, late):
        rc = self.program.wait(RESULT_TIMEOUT)
        assert rc is not None, late
        assert rc == 0, f"exit status {rc}; stderr: {self.program.stderr()}"
        self.check_output()
        self.program, self.model = None, None

    def check_output(self):
        """The program's stdout: a line for each chain that failed, as the
        model has them; a chain that is ending may have added its own."""
        expected = self.model.stdout() if self.model is not None else ""
        allowed = [expected]
        if self.running is not None and self.running.line is not None:
            allowed.append(expected + self.running.line + "\n")
        out = self.program.stdout()
        assert out in allowed, f"stdout {out!r}, expected {expected!r}"

    # -- the checks after every step -------------------------------------------
    def check(self, cpu):
        if self.running is not None and self.chain_done(self.running):
            self.await_result()
        if self.window == "hidden" and self.program.proc.poll() is not None:
            # Closed as the chain ended: gone at once.
            self.await_exit("")
        if self.program is not None:
            assert self.alive(), (f"the program ended ({self.program.proc.returncode}); "
                                  f"stderr: {self.program.stderr()}")
            self.check_output()
        if self.window == "open":
            assert self.mapped(), "the window is not on screen"
            t0, t1, view = self.read()
            if self.running is not None and self.chain_done(self.running):
                # The chain ended during the read, which may have caught
                # its result in part: the result, then a new read.
                self.await_result()
                t0, t1, view = self.read()
            line = self.model.line
            assert view["line"] == line, f"state line {view['line']!r}, not {line!r}"
            expected = self.notice_expected(t0, t1)
            if expected is not None:
                SHARED.saw("notice shown" if expected else "notice hidden")
                assert view["shown"] == expected, (
                    f"notice {'hidden' if expected else 'shown'} ({view['notice']!r}); "
                    f"shows {self.shown_times()}")
            if expected:
                assert view["notice"] == self.model.shows[-1][2], f"notice {view['notice']!r}"
            # Busy exactly while a chain runs (its end is awaited above), and
            # the buttons usable exactly while not, as they are drawn.
            if self.model.busy and not self.ending_soon(0):
                assert view["busy"], "not busy while a chain runs"
                for i, states in enumerate(view["buttons"]):
                    assert not {"enabled", "sensitive"} & states, (
                        f"button {i} while a chain runs: {sorted(states)}")
            if not self.model.busy:
                assert not view["busy"], "busy with no chain running"
                for i, states in enumerate(view["buttons"]):
                    assert USABLE <= states, f"button {i}: {sorted(states)}"
        elif self.window == "hidden":
            assert not self.mapped(), "the closed window is on screen"
        system = self.system
        assert self.sim.calls() == system.calls, (
            f"pkexec calls {self.sim.calls()}, expected {system.calls}")
        if self.running is None:
            # Every run of the tool went to its end, and only those expected ran.
            assert self.sim.journal() == system.journal, (
                f"the tool's journal {self.sim.journal()}, expected {system.journal}")
            assert self.sim.answers() == system.answers, f"pkexec answered {self.sim.answers()}"
            assert self.sim.writable() == system.writable, "the mode"
            if cpu and self.alive():
                before = harness.cpu_ticks(self.program.proc.pid)
                time.sleep(IDLE_WINDOW)
                used = harness.cpu_ticks(self.program.proc.pid) - before
                assert used <= IDLE_TICKS, (
                    f"{used} CPU ticks in {IDLE_WINDOW} s with nothing running")

    def shown_times(self):
        return [(round(lo - self.began, 2), round(hi - self.began, 2), text)
                for lo, hi, text in self.model.shows]

    def tap(self, button, how, from_outside=False):
        if self.ending_soon(1.0):
            # A tap now would race the chain's end.
            self.await_result()
        runs = self.model.tap()  # an idle window's tap runs a chain
        # The window drops a press this soon after a chain began.
        time.sleep(max(0.0, self.last_chain_began + TAP_GUARD - time.monotonic()))
        tapped = time.monotonic()
        if how == "keys":
            self.keys_on(button, runs)
        else:
            self.press(button, 0.03 if how == "fast" else 0.15, from_outside)
        if not runs:
            time.sleep(0.3)
            SHARED.saw("taps while busy")
            return
        SHARED.saw(f"taps ({how})")
        chain = self.expect_chain(button, tapped)
        if not wait_until(lambda: len(self.sim.calls()) >= len(self.system.calls), 3, 0.02):
            raise AssertionError(
                f"the tap ran no chain (pkexec calls: {len(self.sim.calls())}); pressed at "
                f"{self.pointer}, the window at {SHARED.screen.geometry(self.win)}, "
                f"showing {self.read()[2]}")
        self.last_chain_began = time.monotonic()
        self.running = chain
        if self.system.slow() or self.holding:
            self.pending = True
        else:
            self.await_result()

    def press(self, button, hold, from_outside):
        """Presses the button in its middle, releases it `hold` s later."""
        if from_outside:
            self.came_back = True
        spot = self.w.button_spot(button)
        if self.pointer == spot and self.came_back:
            SHARED.saw("pointer taps where the pointer left and came back")
        self.pointer, self.came_back = spot, False
        self.w.click_button(button, hold=hold, from_outside=from_outside)

    def keys_on(self, button, idle):
        """Tab until the button has the focus, then Enter."""
        screen = SHARED.screen
        screen.focus(self.win)
        if not idle:
            # Busy: the keys go nowhere, the focus does not move.
            screen.key("Tab")
            screen.key("Return")
            return
        c = SHARED.client

        def focused():
            return [i for i in range(2) if "focused" in c.states(self.elements[2 + i])]
        for _ in range(3):
            now = focused()
            if now == [button]:
                break
            screen.key("Tab")
            wait_until(lambda: focused() != now, 1.5, 0.03)
        assert focused() == [button], f"Tab never put the focus on button {button}: {focused()}"
        screen.key("Return")

    def look_at_the_window(self):
        """The user looks at the window: its pixels against what AT-SPI says
        at the same moment, whenever the model knows that nothing changed
        between the two: the notice red exactly while it shows, the buttons
        drawn disabled exactly while busy."""
        t0, _, view = self.read()
        img = SHARED.screen.seen(self.win)
        t1 = time.monotonic()
        SHARED.saw("looks")
        faces = [band[3] for band in img.layout() if band[0] == "button"]
        assert len(faces) == 2, f"buttons drawn: {img.layout()}"
        if self.notice_expected(t0, t1) is not None:
            SHARED.saw("looks at the notice " + ("shown" if view["shown"] else "hidden"))
            assert img.has_red() == view["shown"], (
                f"the notice drawn {'red' if img.has_red() else 'not at all'}, through "
                f"AT-SPI {'shown' if view['shown'] else 'hidden'} ({view['notice']!r})")
        if self.running is None or not self.ending_soon(0):
            disabled = [face == SHARED.disabled_face for face in faces]
            assert disabled == [view["busy"]] * 2, (
                f"buttons drawn disabled: {disabled}, through AT-SPI busy: {view['busy']}")
            SHARED.saw("looks while busy" if view["busy"] else "looks while idle")

    def cover_by_an_application(self, frame, seconds):
        screen = SHARED.screen
        x, y, width, height = screen.geometry(frame)
        lid = screen.root.create_window(x, y, width, height, 0, screen.d.screen().root_depth,
                                        X.InputOutput, X.CopyFromParent,
                                        background_pixel=screen.d.screen().black_pixel)
        try:
            lid.set_wm_name("cover")
            # USPosition and USSize: where the user put it.
            lid.set_wm_normal_hints(flags=3, x=x, y=y, width=width, height=height)
            lid.map()
            # Raised and focused as when the user clicks it in the task bar.
            screen._root_message(lid, "_NET_ACTIVE_WINDOW", [2, X.CurrentTime, 0])

            def over():
                order = screen.stacking()
                top = screen.frame_of(lid).id
                return top in order and order.index(top) > order.index(frame.id)
            assert wait_until(over, 3, 0.02), "the other window never came over this one"
            time.sleep(seconds)
        finally:
            lid.destroy()
            screen.d.sync()

    def close_window(self, by):
        if by == "task bar":
            SHARED.screen.close_window(self.win)
            SHARED.saw("closes by the window manager")
        else:
            SHARED.screen.delete_window(self.win)
        self.phase = "closed" if self.pending else "none"
        self.model.close()
        if self.window is None:
            self.await_exit(f"still running {RESULT_TIMEOUT} s after the close")
            return
        # A chain runs: the window goes at once and the program waits for the
        # chain (or, closed as the chain ended, it is gone at once).
        assert wait_until(lambda: not self.mapped(), 2, 0.02), "the window stayed"

    def start_program(self):
        if self.phase == "closed":
            if self.program is not None and not self.ending_soon(1.5):
                self.start_again()
                assert wait_until(self.mapped, 3, 0.02), (
                    "a second start did not bring back the window closed during a chain")
                self.model.start_again()
                self.say("  the window is back")
                SHARED.saw("windows brought back")
                # Busy until the chain ends, then with its result.
                self.check(cpu=False)
                # The checks may have seen the chain end already; a held
                # chain ends after its release, a later step.
                if self.running is not None and not self.holding:
                    self.await_result()
            else:
                if self.running is not None:
                    self.await_result()
                self.launch()
            self.phase, self.pending = "open", False
        elif self.phase == "open":
            self.start_again()
            self.model.start_again()
        else:
            self.launch()
            self.phase = "open"

    def start_again(self):
        """A second start on the display: it hands over to the first and ends."""
        SHARED.saw("second starts")
        again = self.w.start_another(timeout=10, bus=True)
        rc = again.rc
        assert rc == 0, (f"the second start: exit status {rc} (None: still running after "
                         f"10 s); stderr: {again.stderr()}")
        assert (again.stdout(), again.stderr()) == ("", ""), "the second start said something"

    def watch_the_notice_go(self):
        """Waits for the notice to go, which a timer does 5 s after a show:
        neither before the first timer that may fire after the last show can,
        nor after the first one that fires after it certainly has."""
        latest = self.model.shows[-1][1]
        first, last = self.model.notice_goes()
        while True:
            t0, t1, view = self.read()
            if not view["shown"]:
                assert t1 >= first, f"the notice went {first - t1:.2f} s before its time"
                self.say(f"  the notice went {t1 - latest:.2f} s after it showed")
                SHARED.saw("notices seen to go")
                return
            assert t0 < last, (f"the notice stays {t0 - latest:.2f} s after it showed; "
                               f"shows {self.shown_times()}")
            time.sleep(0.05)

    def release_the_hold(self):
        released = time.monotonic()  # no later than pkexec can see it
        self.sim.hold(False)
        self.holding = False
        if self.running is not None:
            self.running.release(released)

    # -- the end of a sequence ---------------------------------------------------
    def teardown(self):
        try:
            if self.holding and self.sim is not None:
                self.release_the_hold()
            if not self.failed and self.sim is not None:
                if self.running is not None:
                    self.await_result()
                if self.window == "open":
                    self.say("end: close")
                    SHARED.screen.delete_window(self.win)
                    self.model.close()
                    self.await_exit(f"still running {RESULT_TIMEOUT} s after the close")
                assert self.sim.journal() == self.system.journal, (
                    f"the tool's journal {self.sim.journal()}, expected {self.system.journal}")
        except Exception as e:
            SHARED.record_failure(self.steps, self.log, e)
            raise
        finally:
            if VERBOSE:
                print("sequence:\n  " + "\n  ".join(self.log), file=sys.stderr)
            # The programs this sequence started, the second starts too.
            self.case.doCleanups()
            if self.sim is not None:
                SHARED.helpers.update(p for p, ended in self.sim.helpers().items() if not ended)
                self.sim.cleanup()
        # Hypothesis begins with the shortest sequences it can make: one that
        # never started the program, or too short to do much with it, does
        # not count towards the budget. (A rule of the sequence alone, else
        # Hypothesis finds the same data giving different outcomes; and not
        # while another exception, Hypothesis' own end of the data, is on
        # its way.)
        if sys.exc_info()[0] is None and (not self.started or self.steps < MIN_STEPS):
            SHARED.rejected += 1
            reject()
