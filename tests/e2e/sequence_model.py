"""What tovrik-control must show and print, and what the simulated deepin
must have done, as plain data that follows plain events: a start, a tap, a
chain's end with its state and error, a close, a later start, time passing.
No X and no processes: test_sequences.py drives the real program and
compares it with this model; test_sequence_model.py checks the model against
a table of the window's behaviour.

Times are on the model's clock, `now`, an interval (earliest, latest): the
driver knows when something happened only between two readings of its own
clock, and the tables use exact times (both ends equal). Every event happens
and every question is asked at `now`."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.expected import (CHAINS, CHANGED_OFF, CHANGED_ON, CHANGED_PREFIX,  # noqa: E402
                              FAILURE_PREFIX, NOTICE, NOTICE_DELAY, START_OFF, START_ON,
                              START_UNKNOWN, STARTUP_QUERY, STATUS, run_of)
from harness.expected import SWITCHES as SWITCH_ARGS  # noqa: E402

# The switch each button's chain runs first (0: TURN_OFF's), as one
# string of the tool's arguments.
SWITCHES = [" ".join(args) for args in SWITCH_ARGS]
# pkexec's status when the user dismissed the authentication dialog.
DISMISSED = "exit status 126"

STARTUP_LINES = {"true": START_OFF, "false": START_ON}
STARTUP_UNKNOWN = START_UNKNOWN
SWITCHED_LINES = {"true": CHANGED_OFF, "false": CHANGED_ON}
SWITCHED_PREFIX = CHANGED_PREFIX


def startup_line(state):
    return STARTUP_LINES.get(state, STARTUP_UNKNOWN)


def switched_line(state):
    return SWITCHED_LINES.get(state, SWITCHED_PREFIX + state)


def failure_line(error):
    """The line a failed chain prints on stdout, and the one the window shows."""
    return FAILURE_PREFIX + error


class Clock:
    def __init__(self):
        self.now = (0.0, 0.0)

    def pass_time(self, seconds):
        self.now = (self.now[0] + seconds, self.now[1] + seconds)

    def set(self, earliest, latest=None):
        """The driver's clock: now is somewhere between earliest and latest."""
        latest = earliest if latest is None else latest
        assert earliest <= latest, f"no time between {earliest} and {latest}"
        self.now = (earliest, latest)


class Window:
    """One run of the program, from its start-up query's state on: the state
    line, `lastStatus`, busy, the red text under the buttons (the restart
    notice or a failure line) with its timers, stdout, and whether the
    window is open, hidden (closed while a chain runs) or gone (the program
    exited, with status 0).

    `late`: how late a timer may be seen to fire, for a real program."""

    def __init__(self, clock, query_state, late=0.0):
        self.clock = clock
        self.late = late
        self.line = startup_line(query_state)
        self.last_status = query_state
        self.phase = "open"
        self.busy = False       # a chain runs
        self.printed = []       # stdout's lines
        self.shows = []         # (earliest, latest, text) of each red text shown
        self.timers = []        # (earliest, latest) firing of each timer started

    # -- events ------------------------------------------------------------
    def tap(self):
        """A button tapped: whether its chain starts. A busy window takes no
        taps; a hidden one cannot be tapped."""
        assert self.phase == "open", "a tap on a window that is not shown"
        if self.busy:
            return False
        self.busy = True
        return True

    def chain_ended(self, state, error=None):
        """The running chain ended with the state it printed ("Unknown" for
        none) and its error (None when it succeeded, else its text)."""
        assert self.busy and self.phase != "gone", "no chain runs"
        self.busy = False
        if error is not None:
            self.printed.append(failure_line(error))
        if self.phase == "hidden":
            # Its outcome went to stdout only; the program is done.
            self.phase = "gone"
            return
        self.line, red = self.outcome(state, error)
        if red == NOTICE:  # a change
            self.last_status = state
        if red is not None:
            self.show(red)

    def outcome(self, state, error=None):
        """What a chain's end brings to the window: (state line, red text
        shown, None for none)."""
        if error is not None and state in ("Unknown", self.last_status):
            # Nothing switched that the tool reported: no restart notice,
            # the failure line instead, unless the user dismissed the dialog
            # and knows.
            return self.line, None if error == DISMISSED else failure_line(error)
        if state != self.last_status:
            return switched_line(state), NOTICE
        return self.line, None

    def show(self, text):
        earliest, latest = self.clock.now
        self.shows.append((earliest, latest, text))
        self.timers.append((earliest + NOTICE_DELAY, latest + NOTICE_DELAY + self.late))

    def close(self):
        """The window closed (title bar, task bar): the program exits, once
        the chain that runs, if one does, has ended."""
        assert self.phase == "open"
        self.phase = "hidden" if self.busy else "gone"

    def start_again(self):
        """A later start on the same display: it brings back a window closed
        while its chain runs, still busy; an open one stays as it is."""
        assert self.phase != "gone", "a later start after the exit starts afresh"
        self.phase = "open"

    # -- questions at `now` ----------------------------------------------------
    def notice_shown(self):
        """True or False when the red text must be shown or hidden now;
        None when the clock's uncertainty leaves it open. Every timer hides
        it, the first to fire after the last show included, however recent
        that show; a timer that fires while it is hidden changes nothing."""
        t0, t1 = self.clock.now
        if not self.shows:
            return False
        first, last = self.notice_goes()
        if last <= t0:
            return False
        if self.shows[-1][1] <= t0 and t1 < first:
            return True
        return None

    def notice_goes(self):
        """(earliest, latest) time at which the last red text shown goes:
        not before a timer may fire after it was shown, and at the latest
        when one that fires after it certainly has (its own, or an earlier
        show's that cannot have fired before it)."""
        shown_lo, shown_hi, _ = self.shows[-1]
        first = min(lo for lo, hi in self.timers if hi >= shown_lo)
        after = [self.timers[-1]] + [t for t in self.timers[:-1] if t[0] >= shown_hi]
        return first, min(hi for lo, hi in after)

    def red_text(self):
        """The red text shown now, None when none is: the notice or a
        failure line; raises when the timing leaves it open."""
        shown = self.notice_shown()
        assert shown is not None, "the notice may be shown or not"
        return self.shows[-1][2] if shown else None

    def stdout(self):
        return "".join(line + "\n" for line in self.printed)


class Tool:
    """The simulated deepin as a sequence sets it up: the tool's mode and
    report, what fails, pkexec's answer; and what was called and run."""

    ANSWERS = {"accept": "granted", "dismiss": "dismissed", "deny": "denied"}
    DENIALS = {"dismiss": DISMISSED, "deny": "exit status 127"}

    def __init__(self, writable):
        self.writable = writable  # "true": the tool's writable mode is on
        self.auth = "accept"      # the user's answer: accept, dismiss, deny
        self.delay = 0            # seconds the user takes to answer
        self.failing = None       # the subcommand that fails: enable, disable, status
        self.report = None        # a value the report gives whatever the mode
        self.work = 0             # seconds a switch takes
        self.lingering = ()       # subcommands that leave a helper holding stdout
        self.calls = []           # pkexec's argument lists
        self.answers = []         # pkexec's answers
        self.journal = []         # the tool's runs, begun and ended

    def answer(self):
        return self.ANSWERS[self.auth]

    def reported_state(self):
        return (self.report if self.report is not None else self.writable).strip(" ")

    def query(self):
        """The start-up query: its state text."""
        self.calls.append(STARTUP_QUERY)
        self.answers.append(self.answer())
        if self.auth != "accept":
            return "获取失败"
        self.journal += run_of(STATUS)
        if self.failing == "status":
            return "获取失败"
        return self.reported_state()

    def chain(self, button):
        """A button's chain run: (state, error, work, helper), `work` the
        seconds the switch took and `helper` whether a helper of the tool's
        still holds the chain's stdout when it ends."""
        self.calls.append(["bash", "-c", CHAINS[button]])
        self.answers.append(self.answer())
        switch = SWITCHES[button]
        subcommand = switch.split()[0]
        if self.auth != "accept":
            return "Unknown", self.DENIALS[self.auth], 0, False
        if self.failing == subcommand:
            self.journal += run_of(switch.split())
            return "Unknown", "exit status 1", 0, False
        self.journal += run_of(switch.split()) + run_of(STATUS)
        self.writable = "true" if button == 0 else "false"
        helper = subcommand in self.lingering
        if self.failing == "status":
            return "Unknown", "exit status 1", self.work, helper
        return (self.reported_state(), None, self.work,
                helper or "status" in self.lingering)

    def slow(self):
        """Whether a chain started now takes a second or more."""
        return self.delay + self.work >= 1
