"""Start-up while the state query's pkexec waits for the authentication.

    /usr/bin/python3 tests/e2e/test_start_up_wait.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import NOBODY, WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, ENABLE_RUN, LOST_X, START_ON,  # noqa: E402
                              STARTUP_QUERY, STATUS_TEXTS)

# Runs its arguments with SIGCHLD ignored, as some launchers leave it; exec
# keeps an ignored signal ignored.
IGNORING_SIGCHLD = ["/usr/bin/python3", "-c",
                    "import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execvp(sys.argv[1], sys.argv[1:])"]


def context_switches(pid):
    """{thread id: voluntary + involuntary context switches} of a process's
    threads; a thread that ends while being read is left out."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches:",
                                                      "nonvoluntary_ctxt_switches:")))
        except OSError:
            pass
    return counts


class StartUpWait(unittest.TestCase):
    """Start-up while the state query's pkexec waits for the user to
    authenticate: asleep meanwhile, ending within 2 s with the request
    withdrawn when told to, and unaffected by an ignored SIGCHLD. As in
    Lasting: the program as an unprivileged user, the setuid pkexec."""

    def start(self, authentication):
        """Starts the program with a start-up authentication of that many
        seconds; returns (xvfb, sim, program, the time its pkexec began)."""
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin(setuid_pkexec=os.environ["TOVRIK_E2E_PKEXEC"])
        self.addCleanup(sim.cleanup)
        # A pkexec left waiting (a withdrawal that failed) goes before its tree.
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in sim.pkexecs()])
        sim.delay(authentication)
        program = harness.Program(harness.binary(), xvfb, sim, user=NOBODY)
        self.addCleanup(program.stop)
        self.assertTrue(wait_until(sim.calls, 20, 0.01),
                        "the start-up query never began; stderr: " + program.stderr())
        return xvfb, sim, program, time.monotonic()

    def test_asleep_while_authenticating(self):
        # Context switches and CPU time of all the program's threads over
        # 2 s in the middle of the wait, once the window has been made: on a loaded
        # machine that (the OpenGL context, the unseen frame on llvmpipe's
        # threads) may take more than a second, so the count starts once
        # 0.3 s went by without a switch, or at the latest 2.5 s in.
        xvfb, sim, program, began = self.start(authentication=5)
        pid = program.proc.pid
        time.sleep(max(0.0, began + 0.8 - time.monotonic()))
        quiet = context_switches(pid)
        while time.monotonic() < began + 2.5:
            time.sleep(0.3)
            now = context_switches(pid)
            if now == quiet:
                break
            quiet = now
        before, ticks = context_switches(pid), harness.cpu_ticks(pid)
        time.sleep(2)
        after, ticks = context_switches(pid), harness.cpu_ticks(pid) - ticks
        self.assertEqual(sim.journal(), [], "measured past the authentication")
        # A thread born meanwhile counts whole, one that ended counts once.
        woken = (sum(n - before.get(tid, 0) for tid, n in after.items())
                 + len(before.keys() - after.keys()))
        print(f"waiting for the start-up authentication: {woken} context switches and "
              f"{ticks} CPU ticks in 2 s", file=sys.stderr)
        self.assertLessEqual(woken, 10, f"woken while waiting: threads {before} -> {after}")
        # A loop that never sleeps is seldom switched out while a core is
        # free: it shows in the CPU time. Two ticks (20 ms) allow for the
        # rounding at both ends.
        self.assertLessEqual(ticks, 2, "CPU time used while waiting")
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        self.assertIsNotNone(screen.find_window(proc=program.proc), "no window after the wait")

    def test_sigchld_ignored_at_start(self):
        w = WindowUnderTest(self, user=NOBODY, bus=None, launcher=IGNORING_SIGCHLD)
        w.assert_reads(w.grab(), 0, STATUS_TEXTS, START_ON, "state line")
        w.click_button(0)
        self.assertTrue(wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, 10),
                        f"the switch did not run: {w.sim.journal()}")
        self.assertIsNotNone(w.wait_red(True, 3), "no notice after the switch")
        w.assert_reads(w.grab(), 0, STATUS_TEXTS, CHANGED_OFF, "state line")

    def test_ended_during_the_authentication(self):
        def signal_(number):
            return lambda program, xvfb: os.kill(program.proc.pid, number)

        def kill_x(program, xvfb):
            xvfb.proc.kill()
        # trigger, exit status (negative: by that signal), stderr
        cases = {
            "SIGTERM": (signal_(signal.SIGTERM), -signal.SIGTERM, ""),
            "SIGHUP": (signal_(signal.SIGHUP), -signal.SIGHUP, ""),
            "SIGINT": (signal_(signal.SIGINT), -signal.SIGINT, ""),
            "X server killed": (kill_x, 1, LOST_X + "\n"),
        }
        # All four at once, each on its own X server. The authentication
        # outlasts the whole test, however slowly a loaded machine starts
        # the four: a query's pkexec that is gone, with nothing run, was
        # withdrawn and can run nothing later.
        runs = {name: self.start(authentication=60) for name in cases}
        for name, (trigger, status, stderr) in cases.items():
            with self.subTest(name):
                xvfb, sim, program, began = runs[name]
                # Once the window has had time to be made: waiting only.
                time.sleep(max(0.0, began + 1 - time.monotonic()))
                self.assertTrue(sim.pkexecs(), "no pkexec waiting to withdraw")
                ended = time.monotonic()
                trigger(program, xvfb)
                self.assert_ended(program, sim, status, stderr)
                print(f"{name} during the start-up authentication: ended after "
                      f"{time.monotonic() - ended:.3f} s", file=sys.stderr)

    def test_x_server_killed_while_the_window_is_made(self):
        # The window and its OpenGL context are made while the query's
        # pkexec waits, GLX setting itself up for the display in the first
        # few hundredths of a second: the X server ending at any moment of
        # that ends the program as it does later.
        for offset in (0, 0.01, 0.02, 0.05, 0.1, 0.2):
            with self.subTest(offset=offset):
                xvfb, sim, program, began = self.start(authentication=60)
                time.sleep(max(0.0, began + offset - time.monotonic()))
                xvfb.proc.kill()
                self.assert_ended(program, sim, 1, LOST_X + "\n")

    def assert_ended(self, program, sim, status, stderr):
        """The program ends within 2 s with that status and stderr, its
        start-up query withdrawn before the tool ran."""
        rc = program.wait(2)
        self.assertIsNotNone(rc, "still running 2 s later")
        self.assertEqual(rc, status, "exit status (negative: the signal)")
        self.assertEqual(program.stderr(), stderr)
        self.assertTrue(wait_until(lambda: not sim.pkexecs(), 5),
                        "the query's pkexec was left waiting")
        self.assertEqual(sim.journal(), [], "the tool ran")
        self.assertEqual(sim.calls(), [STARTUP_QUERY])


if __name__ == "__main__":
    harness.main()
