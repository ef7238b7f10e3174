"""The sequence test's model (sequence_model.py) against a table of what the
window must do, written from the window's behaviour, not from its code: the
state lines, which outcome of a chain shows the restart notice, a failure
line or nothing, when the red text goes, busy, a close during a chain, and
what the simulated tool runs and answers. No display.

    /usr/bin/python3 tests/e2e/test_sequence_model.py [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402
from harness.expected import run_of  # noqa: E402
from sequence_model import (CHAINS, NOTICE, STARTUP_QUERY, SWITCHES, Clock, Tool,  # noqa: E402
                            Window)

OK = None  # a chain that succeeded

# The start-up query's state text and the state line it gives.
STARTUP = [
    ("true", "状态：已关闭"),
    ("false", "状态：已开启"),
    ("获取失败", "状态：无法检测"),
    ("Unknown", "状态：无法检测"),
    ("TRUE", "状态：无法检测"),
    ("true ", "状态：无法检测"),
    ("维护中", "状态：无法检测"),
]

# One or more chains, one second apart, after a start-up state:
# (case, start-up state, [(state printed, error)], then: state line,
#  red text, stdout). The red text is what shows right after the last chain.
OUTCOMES = [
    ("a switch that changed the state", "false", [("true", OK)],
     "状态: 已关闭Tovrik系统", NOTICE, []),
    ("the other switch", "true", [("false", OK)],
     "状态: 已开启Tovrik系统", NOTICE, []),
    ("a switch to the state already shown changes nothing", "true", [("true", OK)],
     "状态：已关闭", None, []),
    ("after a failed start-up query", "获取失败", [("true", OK)],
     "状态: 已关闭Tovrik系统", NOTICE, []),
    ("an unrecognised state, shown as printed", "false", [("维护中", OK)],
     "状态: 维护中", NOTICE, []),
    ("a trailing space kept", "false", [("true ", OK)],
     "状态: true ", NOTICE, []),
    ("no report line from a chain that succeeded is a change too", "true", [("Unknown", OK)],
     "状态: Unknown", NOTICE, []),
    ("the same state twice: the second changes nothing", "false",
     [("true", OK), ("true", OK)], "状态: 已关闭Tovrik系统", NOTICE, []),
    ("refused (127): the failure line in red, the state line stays", "true",
     [("Unknown", "exit status 127")],
     "状态：已关闭", "命令执行失败: exit status 127", ["命令执行失败: exit status 127"]),
    ("the switch failed before the status ran", "false", [("Unknown", "exit status 1")],
     "状态：已开启", "命令执行失败: exit status 1", ["命令执行失败: exit status 1"]),
    ("pkexec missing", "false", [("Unknown", "cannot start pkexec: No such file or directory")],
     "状态：已开启", "命令执行失败: cannot start pkexec: No such file or directory",
     ["命令执行失败: cannot start pkexec: No such file or directory"]),
    ("dismissed (126): nothing in the window, the line on stdout", "true",
     [("Unknown", "exit status 126")], "状态：已关闭", None, ["命令执行失败: exit status 126"]),
    ("dismissed after a failed start-up query", "获取失败",
     [("Unknown", "exit status 126")], "状态：无法检测", None, ["命令执行失败: exit status 126"]),
    ("refused after a failed start-up query", "获取失败",
     [("Unknown", "exit status 127")],
     "状态：无法检测", "命令执行失败: exit status 127", ["命令执行失败: exit status 127"]),
    ("failed, printing the state already shown: a failure, not nothing", "true",
     [("true", "exit status 1")],
     "状态：已关闭", "命令执行失败: exit status 1", ["命令执行失败: exit status 1"]),
    ("failed, printing another state: shown as printed, with the notice", "true",
     [("false", "exit status 1")],
     "状态: 已开启Tovrik系统", NOTICE, ["命令执行失败: exit status 1"]),
    ("refused twice: the failure line again", "true",
     [("Unknown", "exit status 127"), ("Unknown", "exit status 127")],
     "状态：已关闭", "命令执行失败: exit status 127", ["命令执行失败: exit status 127"] * 2),
    ("refused after a change: the changed line stays", "false",
     [("true", OK), ("Unknown", "exit status 127")],
     "状态: 已关闭Tovrik系统", "命令执行失败: exit status 127",
     ["命令执行失败: exit status 127"]),
    ("a change after a refusal", "false",
     [("Unknown", "exit status 127"), ("true", OK)],
     "状态: 已关闭Tovrik系统", NOTICE, ["命令执行失败: exit status 127"]),
    ("dismissed after a change: the notice stays", "false",
     [("true", OK), ("Unknown", "exit status 126")],
     "状态: 已关闭Tovrik系统", NOTICE, ["命令执行失败: exit status 126"]),
]

# When the red text goes. (case, start-up state, [(time, state, error)] of
# chains that end then, [(time, red text expected then)]).
TIMING = [
    ("one change: 5 s", "false", [(0, "true", OK)],
     [(0.1, NOTICE), (4.9, NOTICE), (5.1, None), (30, None)]),
    ("two changes 3 s apart: gone 5 s after the first, 2 s after the second", "false",
     [(0, "true", OK), (3, "false", OK)],
     [(3.1, NOTICE), (4.9, NOTICE), (5.1, None), (7.9, None), (8.1, None)]),
    ("the second change after the first timer fired: its own 5 s", "false",
     [(0, "true", OK), (6, "false", OK)],
     [(5.5, None), (6.1, NOTICE), (10.9, NOTICE), (11.1, None)]),
    ("an earlier change's timer hides a later one early", "false",
     [(0, "true", OK), (4, "false", OK), (7, "true", OK)],
     [(4.9, NOTICE), (5.1, None), (7.1, NOTICE), (8.9, NOTICE), (9.1, None), (12.1, None)]),
    ("a failure line's timer hides the notice after it", "true",
     [(0, "Unknown", "exit status 127"), (3, "false", OK)],
     [(2.9, "命令执行失败: exit status 127"), (3.1, NOTICE), (5.1, None)]),
    ("the notice's timer hides a failure line after it", "false",
     [(0, "true", OK), (2, "Unknown", "exit status 1")],
     [(1.9, NOTICE), (2.1, "命令执行失败: exit status 1"), (4.9, "命令执行失败: exit status 1"),
      (5.1, None)]),
    ("a failure line: 5 s", "true", [(0, "Unknown", "exit status 1")],
     [(4.9, "命令执行失败: exit status 1"), (5.1, None)]),
    ("a switch that changed nothing starts no timer", "false",
     [(0, "true", OK), (4, "true", OK)], [(4.9, NOTICE), (5.1, None), (8.9, None)]),
    ("a dismissal neither shows nor starts a timer", "false",
     [(0, "true", OK), (4, "Unknown", "exit status 126")],
     [(4.1, NOTICE), (4.9, NOTICE), (5.1, None), (9.1, None)]),
]


def started(state, late=0.0):
    clock = Clock()
    return clock, Window(clock, state, late)


def run_chain(window, state, error):
    assert window.tap(), "the tap started no chain"
    window.chain_ended(state, error)


class Outcomes(unittest.TestCase):
    def test_startup_lines(self):
        for state, line in STARTUP:
            with self.subTest(state=state):
                _, window = started(state)
                self.assertEqual((window.line, window.red_text(), window.busy, window.stdout()),
                                 (line, None, False, ""))

    def test_chain_outcomes(self):
        for case, state, chains, line, red, printed in OUTCOMES:
            with self.subTest(case):
                clock, window = started(state)
                for chain_state, error in chains:
                    clock.pass_time(1)
                    run_chain(window, chain_state, error)
                self.assertEqual(window.line, line, "state line")
                self.assertEqual(window.red_text(), red, "red text")
                self.assertEqual(window.stdout(), "".join(p + "\n" for p in printed), "stdout")
                self.assertFalse(window.busy)

    def test_red_text_timing(self):
        for case, state, chains, looks in TIMING:
            with self.subTest(case):
                clock, window = started(state)
                events = sorted([(t, "chain", (s, e)) for t, s, e in chains]
                                + [(t, "look", red) for t, red in looks], key=lambda e: e[0])
                for at, kind, what in events:
                    clock.set(at)
                    if kind == "chain":
                        run_chain(window, *what)
                    else:
                        self.assertEqual(window.red_text(), what, f"at {at} s")

    def test_uncertain_times(self):
        """A driver that knows times only between bounds: the model says
        shown or hidden only where every order of events agrees."""
        clock, window = started("false", late=1.0)
        clock.set(10, 10.5)  # the result seen between 10 and 10.5
        run_chain(window, "true", OK)
        for (t0, t1), shown in [((10.2, 10.4), None), ((10.6, 10.7), True), ((14.9, 14.95), True),
                                ((15.0, 15.1), None), ((16.4, 16.5), None),
                                ((16.5, 16.6), False)]:
            clock.set(t0, t1)
            self.assertEqual(window.notice_shown(), shown, f"read between {t0} and {t1}")
        self.assertEqual(window.notice_goes(), (15.0, 16.5))

    def test_uncertain_order(self):
        """A second change that the first one's timer may have preceded or
        not: the notice goes by the first timer at the earliest and by the
        second's own at the latest."""
        clock, window = started("false", late=1.0)
        clock.set(10, 10.5)
        run_chain(window, "true", OK)
        clock.set(15.0, 15.2)
        run_chain(window, "false", OK)
        self.assertEqual(window.notice_goes(), (15.0, 21.2))
        for (t0, t1), shown in [((15.3, 15.4), None), ((21.2, 21.3), False)]:
            clock.set(t0, t1)
            self.assertEqual(window.notice_shown(), shown, f"read between {t0} and {t1}")
        # A third, certainly after the first timer: the second's hides it.
        clock.set(16.6, 16.7)
        run_chain(window, "true", OK)
        self.assertEqual(window.notice_goes(), (20.0, 21.2))
        clock.set(16.8, 16.9)
        self.assertTrue(window.notice_shown())


class Busy(unittest.TestCase):
    def test_busy_exactly_while_a_chain_runs(self):
        clock, window = started("false")
        self.assertFalse(window.busy)
        self.assertTrue(window.tap())
        self.assertTrue(window.busy)
        self.assertFalse(window.tap(), "a tap on a busy window started a chain")
        clock.pass_time(3)
        self.assertEqual(window.red_text(), None, "red text while the chain runs")
        window.chain_ended("true", OK)
        self.assertFalse(window.busy)
        self.assertTrue(window.tap(), "an idle window took no tap")

    def test_close_during_a_chain(self):
        """The window goes at once, the program waits for the chain, whose
        outcome goes to stdout only, then exits."""
        for error in [OK, "exit status 127", "exit status 126"]:
            with self.subTest(error=error):
                clock, window = started("false")
                window.tap()
                window.close()
                self.assertEqual((window.phase, window.busy), ("hidden", True))
                window.chain_ended("Unknown" if error else "true", error)
                self.assertEqual(window.phase, "gone")
                self.assertEqual((window.line, window.shows), ("状态：已开启", []))
                self.assertEqual(window.stdout(), f"命令执行失败: {error}\n" if error else "")

    def test_close_when_idle_exits(self):
        _, window = started("true")
        window.close()
        self.assertEqual(window.phase, "gone")

    def test_started_again_during_a_chain(self):
        """Back, busy until the chain ends, then with its result; it stays."""
        clock, window = started("false")
        window.tap()
        window.close()
        window.start_again()
        self.assertEqual((window.phase, window.busy), ("open", True))
        clock.pass_time(2)
        window.chain_ended("true", OK)
        self.assertEqual((window.phase, window.busy), ("open", False))
        self.assertEqual((window.line, window.red_text()), ("状态: 已关闭Tovrik系统", NOTICE))

    def test_started_again_when_open_changes_nothing(self):
        clock, window = started("false")
        run_chain(window, "true", OK)
        window.start_again()
        clock.pass_time(5.1)
        self.assertEqual((window.phase, window.line, window.red_text()),
                         ("open", "状态: 已关闭Tovrik系统", None))


# The simulated system: (case, set-up, events, then: results, pkexec calls,
# pkexec's answers, the tool's runs as its journal has them, the mode).
ENABLE, DISABLE = 0, 1
TOOL = [
    ("start-up query, then a switch that succeeds", {}, ["query", ENABLE],
     ["false", ("true", OK)], ["query", ENABLE], ["granted"] * 2,
     ["status", ENABLE, "status"], "true"),
    ("the other switch", {"writable": "true"}, [DISABLE],
     [("false", OK)], [DISABLE], ["granted"], [DISABLE, "status"], "false"),
    ("a fixed report", {"report": "维护中"}, ["query", ENABLE], ["维护中", ("维护中", OK)],
     ["query", ENABLE], ["granted"] * 2, ["status", ENABLE, "status"], "true"),
    ("a report's spaces trimmed", {"report": " true "}, ["query"], ["true"],
     ["query"], ["granted"], ["status"], "false"),
    ("refused: nothing runs", {"auth": "deny"}, ["query", ENABLE],
     ["获取失败", ("Unknown", "exit status 127")], ["query", ENABLE], ["denied"] * 2, [],
     "false"),
    ("dismissed: nothing runs", {"auth": "dismiss"}, ["query", DISABLE],
     ["获取失败", ("Unknown", "exit status 126")], ["query", DISABLE], ["dismissed"] * 2, [],
     "false"),
    ("the switch fails: the status never runs, the mode stays", {"failing": "enable"},
     [ENABLE], [("Unknown", "exit status 1")], [ENABLE], ["granted"], [ENABLE], "false"),
    ("only the failing switch fails", {"failing": "enable", "writable": "true"},
     [DISABLE], [("false", OK)], [DISABLE], ["granted"], [DISABLE, "status"], "false"),
    ("the status fails after the switch", {"failing": "status"}, ["query", ENABLE],
     ["获取失败", ("Unknown", "exit status 1")], ["query", ENABLE], ["granted"] * 2,
     ["status", ENABLE, "status"], "true"),
]


class SimulatedSystem(unittest.TestCase):
    def test_runs(self):
        def call(what):
            return STARTUP_QUERY if what == "query" else ["bash", "-c", CHAINS[what]]

        def run(what):
            return run_of(["status"] if what == "status" else SWITCHES[what].split())
        for case, setup, events, outcomes, calls, answers, runs, mode in TOOL:
            with self.subTest(case):
                tool = Tool(setup.get("writable", "false"))
                for key, value in setup.items():
                    setattr(tool, key, value)
                got = [tool.query() if e == "query" else tool.chain(e)[:2] for e in events]
                self.assertEqual(got, outcomes, "results")
                self.assertEqual(tool.calls, [call(c) for c in calls], "pkexec calls")
                self.assertEqual(tool.answers, answers, "pkexec's answers")
                self.assertEqual(tool.journal, sum((run(r) for r in runs), []), "the journal")
                self.assertEqual(tool.writable, mode, "the mode")

    def test_slow_and_helpers(self):
        tool = Tool("false")
        self.assertFalse(tool.slow())
        tool.work, tool.lingering = 2, ("enable",)
        self.assertTrue(tool.slow())
        self.assertEqual(tool.chain(ENABLE)[2:], (2, True))
        self.assertEqual(tool.chain(DISABLE)[2:], (2, False))
        tool.lingering = ("status",)
        self.assertEqual(tool.chain(DISABLE)[2:], (2, True))
        tool.failing = "status"
        self.assertEqual(tool.chain(DISABLE)[2:], (2, False), "no status report, no helper")
        tool.auth = "deny"
        self.assertEqual(tool.chain(DISABLE)[2:], (0, False), "refused: no work")


if __name__ == "__main__":
    sys.exit(0 if results.main() else 1)
