"""Faults around the program: the X server going away, a helper holding the
chain's output, bytes that are no text.

    /usr/bin/python3 tests/e2e/test_faults.py BINARY [unittest arguments]

The real tovrik-control on a real X server (Xvfb), under a simulated deepin,
driven and read as a user and a window manager would. Set
TOVRIK_E2E_SHOTS=DIR to also save the screenshots for the README there.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WindowUnderTest, wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, CHANGED_PREFIX, ENABLE_BEGAN, ENABLE_RUN,  # noqa: E402
                              LOST_X, VERSION_PREFIX, VERSION_TEXTS)


def live_children(pid):
    """The child processes of `pid` that have not exited (zombies left out)."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    live = []
    for child in found:
        try:
            with open(f"/proc/{child}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    live.append(int(child))
        except OSError:
            pass
    return live


class Faults(unittest.TestCase):
    def test_x_server_goes_away(self):
        # Idle, the program ends at once with one line on stderr and status
        # 1, without a crash. During a switch's 3-s work the same line
        # comes at once, but the program ends only once the switch has run
        # to its end, still reading its output, and then with status 1.
        work = 3
        for during_chain in (False, True):
            with self.subTest(during_chain=during_chain):
                w = WindowUnderTest(self)
                if during_chain:
                    w.sim.work(work)
                    w.click_button(0)
                    # Generous: the ASan program beside other tests is slow
                    # to start its chain.
                    self.assertTrue(wait_until(lambda: ENABLE_BEGAN in w.sim.journal(), 20),
                                    "no chain ran")
                    time.sleep(0.3)
                w.screen.close()
                gone = time.monotonic()
                w.xvfb.stop()
                said = wait_until(lambda: w.program.stderr(), 2, 0.02)
                self.assertTrue(said, "nothing said on stderr")
                self.assertLess(time.monotonic() - gone, 1.5, "the loss was told late")
                rc = w.program.wait(work + 5)
                took = time.monotonic() - gone
                self.assertIsNotNone(rc, "still running long after the X server went away")
                self.assertEqual(rc, 1, "exit status (negative: killed by a signal)")
                if during_chain:
                    self.assertGreater(took, work - 1.0, "did not wait for the chain")
                    self.assertEqual(w.sim.journal()[2:], ENABLE_RUN)
                    self.assertEqual(w.sim.writable(), "true")
                self.assertEqual(w.program.stderr().splitlines(), [LOST_X])
                self.assertEqual(w.program.stdout(), "")
                self.assertEqual(os.listdir(w.program.cwd), [], "a core dump or other file left")

    def test_helper_holding_the_output(self):
        # The tool leaves a helper that keeps the chain's stdout open for
        # 8 s. The result comes within the short grace after the chain's
        # shell has ended, and the program sleeps while the helper lives on.
        w = WindowUnderTest(self)
        w.sim.linger(8)
        w.click_button(0)
        # Generous: the ASan program beside other tests is slow; the timing
        # that matters is taken below.
        self.assertTrue(wait_until(lambda: w.sim.journal()[2:] == ENABLE_RUN, 30, 0.02),
                        "the chain never ended")
        # Timed from the end of the chain's shell, the program's one child:
        # how long a process takes to exit is not the program's.
        pid = w.program.proc.pid
        self.assertTrue(wait_until(lambda: not live_children(pid), 30, 0.02),
                        "the chain's shell never ended")
        ended = time.monotonic()
        w.wait_status(CHANGED_OFF, 3)
        self.assertLess(time.monotonic() - ended, 1.5, "the result waited for the helper")
        time.sleep(0.5)
        ticks = harness.cpu_ticks(w.program.proc.pid)
        time.sleep(2)
        spent = harness.cpu_ticks(w.program.proc.pid) - ticks
        self.assertTrue(any(not done for done in w.sim.helpers().values()),
                        "the helper ended too soon to tell")
        self.assertLessEqual(spent, 3, "CPU ticks in 2 s while the helper held the output")
        self.assertEqual(w.close(3), 0)

    def test_bytes_that_are_no_text(self):
        # A NUL and bytes that are no UTF-8 in VERSION_ID and, after a switch,
        # in the report: shown as replacement marks, the gate still open, and
        # a clean exit.
        bad_version = VERSION_PREFIX + "25???x?"
        release = (harness.release_text(None).encode()
                   + b'VERSION_ID="25\xff\xfe\x00x\xc3"\n')
        w = WindowUnderTest(self, release=release)
        best, _, raw = w.read_line(w.grab(), 1, VERSION_TEXTS + [bad_version])
        self.assertEqual(best, bad_version, f"version line reads {raw}")
        w.sim.report(b"\xff\x00x\xe4\xb8")
        w.click_button(0)
        self.assertTrue(w.wait_chains(1, 20), "gate closed: no chain ran")
        # Generous: the atlas grows by the replacement mark, slow under ASan
        # on a loaded machine; the timing is other tests' business.
        self.assertIsNotNone(w.wait_red(True, 10), "no notice after the change")
        # One mark for each piece that the drawing decodes as no character.
        w.assert_status(CHANGED_PREFIX + "\ufffd\ufffdx\ufffd")
        self.assertEqual(w.close(3), 0)
        self.assertEqual(w.program.stderr(), "")
        self.assertEqual(w.program.stdout(), "")


if __name__ == "__main__":
    harness.main()
