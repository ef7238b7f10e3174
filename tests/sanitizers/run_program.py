"""The sanitized tovrik-control started and ended as a user would, under the
on-screen harness (Xvfb, fake pkexec and tool, a bind-mounted release file):
every run must end with the expected status and without a single
AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report.

    /usr/bin/python3 tests/sanitizers/run_program.py BINARY [GROUP...]

The sanitizer settings for the program come from TOVRIK_PROGRAM_ENV_* in our
environment (TOVRIK_PROGRAM_ENV_ASAN_OPTIONS becomes ASAN_OPTIONS, ...), so
that they reach the program and not this Python process.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import test_faults  # noqa: E402
import test_sequences  # noqa: E402
from harness.expected import ENABLE_BEGAN, ENABLE_CHAIN, ENABLE_RUN  # noqa: E402

PREFIX = "TOVRIK_PROGRAM_ENV_"
PROGRAM_ENV = {k[len(PREFIX):]: v for k, v in os.environ.items() if k.startswith(PREFIX)}
REPORT_MARKS = ("Sanitizer", "runtime error:", "==ERROR", "SUMMARY:")
# The statuses that scripts/check-sanitizers (ASan, UBSan, LSan) and
# scripts/check-tsan give a report.
SANITIZER_STATUSES = (86, 66)

_start_program = harness.Program.__init__


def _start_sanitized(self, binary, xvfb, sim, env=None, launcher=(), **rest):
    # The preload goes to the program alone (through env(1), last before
    # it), not to the mount's shell and tools before it: each process that
    # loads the runtime and the GL driver spends a fifth of a second on it.
    others = {k: v for k, v in PROGRAM_ENV.items() if k != "LD_PRELOAD"}
    preload = PROGRAM_ENV.get("LD_PRELOAD")
    if preload:
        launcher = tuple(launcher) + ("env", "LD_PRELOAD=" + preload)
    _start_program(self, binary, xvfb, sim, {**others, **(env or {})}, launcher=launcher, **rest)


harness.Program.__init__ = _start_sanitized


class StartAndExit(unittest.TestCase):
    def assert_clean(self, program, rc, expected_rc):
        """The exact status: a sanitizer's report ends the program with one
        of its own (scripts/check-sanitizers, check-tsan), which no case
        expects."""
        err = program.stderr()
        self.assertIsNotNone(rc, "still running; stderr:\n" + err)
        self.assertNotIn(rc, SANITIZER_STATUSES, "a sanitizer's exit status; stderr:\n" + err)
        self.assertEqual(rc, expected_rc, "exit status; stderr:\n" + err)
        reports = [line for line in err.splitlines() if any(m in line for m in REPORT_MARKS)]
        self.assertEqual(reports, [], "sanitizer report; stderr:\n" + err)

    def test_start_switch_and_close(self):
        # Start-up query, one chain, the notice's timer still pending at the
        # close: everything allocated on the way must be released by then.
        w = harness.WindowUnderTest(self)
        w.click_button(0)
        self.assertIsNotNone(w.wait_red(True, 10), "no notice after the change")
        self.assertEqual(w.chains(), [ENABLE_CHAIN])
        self.assert_clean(w.program, w.close(30), 0)

    def test_closed_during_a_chain(self):
        # The window closed while a switch's chain still works: the chain's
        # child, its output and the way out meet the loop's end.
        w = harness.WindowUnderTest(self)
        w.sim.work(2)
        w.click_button(0)
        self.assertTrue(harness.wait_until(lambda: ENABLE_BEGAN in w.sim.journal(), 30),
                        "the switch never began")
        self.assert_clean(w.program, w.close(60), 0)
        self.assertEqual(w.sim.journal()[-4:], ENABLE_RUN, "the chain did not run to its end")
        self.assertEqual(w.program.stdout(), "")

    def test_gated_start_and_close(self):
        # No VERSION_ID and a refused start-up query: the fallback paths.
        w = harness.WindowUnderTest(self, release=harness.release_text(None), refuse=True)
        self.assert_clean(w.program, w.close(30), 0)

    def test_hung_session_bus_then_close(self):
        # A session bus that accepts the connection and never answers holds
        # the worker that asks it for the accessibility bus inside libdbus,
        # for up to 10 s a call; one whose backlog is full holds it in its
        # connect for good. Closed meanwhile, the program ends at once and
        # cleanly: the worker is not left in libdbus while the exit runs, or
        # (the connect) holds nothing that the exit takes down.
        for full in (False, True):
            with self.subTest(connect_hangs=full):
                self.hung_session_bus_then_close(full)

    def hung_session_bus_then_close(self, full):
        hung = harness.HungBus(full)
        self.addCleanup(hung.stop)
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin()
        self.addCleanup(sim.cleanup)
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        program = harness.Program(harness.binary(), xvfb, sim,
                                  env={"DBUS_SESSION_BUS_ADDRESS": hung.address})
        self.addCleanup(program.stop)
        win = screen.find_window(proc=program.proc)
        self.assertIsNotNone(win, "no window; stderr:\n" + program.stderr())
        asked = ((lambda: hung.connecting(program.proc.pid)) if full
                 else (lambda: hung.accepted > 0))
        self.assertTrue(harness.wait_until(asked, 20), "the program never asked the session bus")
        self.assertIsNotNone(screen.settled(win), "the window never painted its buttons")
        closed = time.monotonic()
        screen.delete_window(win)
        rc = program.wait(30)
        took = time.monotonic() - closed
        self.assert_clean(program, rc, 0)
        self.assertLess(took, 5, "the close waited for the hung bus")
        self.assertEqual(program.stderr(), "", "said while the bus only took its time")

    def test_no_display(self):
        sim = harness.SimulatedDeepin()
        self.addCleanup(sim.cleanup)
        program = harness.Program(harness.binary(), None, sim)
        self.addCleanup(program.stop)
        # The program's own failure without a display.
        self.assert_clean(program, program.wait(30), 1)


# The on-screen fault cases run sanitized too: bytes that are no text in the
# release file and the report reach the font and drawing code, and the X
# server going away takes the program down a path of its own.
Faults = test_faults.Faults
# And the random sequences of taps, closes and starts, their CI budget: the
# paths through the window that no case above takes in that order. A report
# ends the program, which the sequence then sees end or exit with a failure.
RandomSequences = test_sequences.RandomSequences
FixedSequence = test_sequences.FixedSequence


if __name__ == "__main__":
    harness.main()
