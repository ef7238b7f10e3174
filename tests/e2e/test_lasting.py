"""Once authorised, a switch runs to its end whatever happens to the program.

    /usr/bin/python3 tests/e2e/test_lasting.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import concurrent.futures
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import NOBODY, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (ENABLE_BEGAN, ENABLE_ENDED, ENABLE_RUN, LOST_X,  # noqa: E402
                              STATUS_RUN, WITHDRAWN)


class Lasting(unittest.TestCase):
    """Once authorised, a switch runs to its end whatever happens to the
    program; closed during the authentication, the program withdraws it.
    Each case is a run of its own, all side by side: the program as an
    unprivileged user, the chain as root through a setuid pkexec, a tool
    whose switch takes WORK seconds. The cases' start-ups (nine X servers,
    OpenGL contexts and first paints at once) keep the machine busy for
    seconds, so each case begins its timed part only once every window is
    up."""

    WORK = 3

    def test_a_switch_runs_to_its_end(self):
        def signal_(number):
            return lambda w: os.kill(w.program.proc.pid, number)

        def close(w):
            w.screen.delete_window(w.win)

        def kill_x(w):
            w.screen.close()
            w.xvfb.proc.kill()

        def ctrl_c(w):
            os.write(w.terminal, b"\x03")
        # trigger, exit status, whether the window must go at once (it can
        # only where the program lives on)
        cases = {
            "SIGTERM": (signal_(signal.SIGTERM), -signal.SIGTERM, True),
            "SIGHUP": (signal_(signal.SIGHUP), -signal.SIGHUP, True),
            "SIGINT": (signal_(signal.SIGINT), -signal.SIGINT, True),
            "SIGKILL": (signal_(signal.SIGKILL), -signal.SIGKILL, False),
            "X server killed": (kill_x, 1, False),
            "window closed": (close, 0, True),
            "Ctrl+C in its terminal": (ctrl_c, -signal.SIGINT, True),
        }

        def run(name):
            trigger, status, goes = cases[name]
            w = window(terminal=name.startswith("Ctrl+C"))
            w.click_button(0)
            self.assertTrue(w.wait_journal(ENABLE_BEGAN, 30), "the switch never began")
            time.sleep(0.5)
            self.assertNotIn(ENABLE_ENDED, w.sim.journal(), "the work was over too soon")
            triggered = time.monotonic()
            trigger(w)
            if goes:
                # At once: while the switch still works (its end is seconds
                # away), however loaded the machine.
                self.assertTrue(wait_until(w.unmapped, self.WORK + 5, 0.02),
                                "the window stayed")
                gone = time.monotonic() - triggered
                self.assertNotIn(ENABLE_ENDED, w.sim.journal(),
                                 f"the window went {gone:.2f} s later, after the switch")
            rc, journal_at_exit = w.wait_exit(self.WORK + 20)
            self.assertEqual(rc, status, "exit status (negative: the signal)")
            if status != -signal.SIGKILL:
                self.assertEqual(journal_at_exit[2:], ENABLE_RUN, "ended before the switch")
            wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, self.WORK + 10)
            self.assertEqual(w.sim.journal()[2:], ENABLE_RUN, "the switch was cut off")
            self.assertEqual(w.sim.writable(), "true", "the state was not written")
            self.assertEqual(w.program.stdout(), "")
            if name == "X server killed":
                self.assertEqual(w.program.stderr().splitlines(), [LOST_X])

        def withdrawn():
            # Closed while pkexec waits for the "authentication", held until
            # the test releases it: the window goes and the program ends with
            # it still held, pkexec is ended as the user's program it still
            # is, and nothing runs as root once it would have been granted.
            w = window()
            w.sim.hold()
            self.addCleanup(w.sim.hold, False)
            w.click_button(0)
            self.assertTrue(w.wait_chains(1, 10), "no chain was asked for")
            self.assertTrue(wait_until(w.sim.pkexecs, 10), "pkexec never ran")
            w.screen.delete_window(w.win)
            self.assertTrue(wait_until(w.unmapped, 10, 0.02), "the window stayed")
            rc, _ = w.wait_exit(10)
            self.assertEqual(rc, 0)
            self.assertTrue(os.path.exists(os.path.join(w.sim.state, "hold")))
            # Its pkexec ended with the program: nothing is left to run the
            # switch once the authentication is over.
            self.assertTrue(wait_until(lambda: not w.sim.pkexecs(), 5),
                            f"pkexec was left waiting: {w.sim.pkexecs()}")
            w.sim.hold(False)
            self.assertEqual(w.sim.journal(), STATUS_RUN, "something ran")
            self.assertEqual(w.sim.writable(), "false")
            self.assertEqual(w.program.stdout().splitlines(), [WITHDRAWN])

        def idle():
            # Idle, a signal ends the program at once, by that signal.
            w = window()
            sent = time.monotonic()
            os.kill(w.program.proc.pid, signal.SIGTERM)
            rc, _ = w.wait_exit(5)
            self.assertEqual(rc, -signal.SIGTERM)
            self.assertLess(time.monotonic() - sent, 2.0)

        jobs = {name: (lambda name=name: run(name)) for name in cases}
        jobs["closed during the authentication"] = withdrawn
        jobs["SIGTERM while idle"] = idle
        all_up = threading.Barrier(len(jobs))

        def window(**options):
            """The case's window, once every case has its own."""
            try:
                w = WindowUnderTest(self, user=NOBODY, bus=None, work=self.WORK, **options)
            except BaseException:
                all_up.abort()
                raise
            try:
                all_up.wait(120)
            except threading.BrokenBarrierError:
                self.fail("another case's window never came up")
            return w
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            futures = {name: pool.submit(job) for name, job in jobs.items()}
            for name, future in futures.items():
                with self.subTest(name):
                    future.result()



if __name__ == "__main__":
    harness.main()
