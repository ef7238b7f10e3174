"""Cases that run on both desktops: on a bare X server (test_window.py's
Launch) and under KWin (test_window_manager.py's Plain and Composited). A
group mixes a class of these into its unittest.TestCase and gives it
window(): the program started on its desktop, a harness.WindowUnderTest
whose gone(), shown(), ask_to_close() and idle() are the desktop's own,
and assert_placed(window): where the desktop must show it (centred, on
the screen or, framed, on the work area), also when it comes back."""

import time

from harness import wait_until
from harness.expected import CHANGED_OFF, ENABLE_BEGAN, ENABLE_CHAIN, ENABLE_RUN, STATUS_ENDED


class ClosedDuringAChain:
    def test_closed_during_a_chain_then_started_again(self):
        # Closed as the desktop closes windows while its switch still works,
        # the window goes while the switch runs on. A later start meanwhile
        # runs no pkexec, ends with 0 and brings the window back (active,
        # under a manager), busy, then with the switch's result, and it
        # stays: the user opened it again.
        w = self.window()
        w.sim.work(2)
        w.click_button(0)
        self.assertTrue(wait_until(lambda: ENABLE_BEGAN in w.sim.journal(), 5),
                        "the switch never began")
        w.ask_to_close()
        self.assertTrue(wait_until(w.gone, 2, 0.02), "the window stayed")
        self.assertIsNone(w.program.proc.poll(), "the program ended during its switch")
        took = w.start_again()
        self.assertIsNotNone(took, "the closed window did not come back")
        self.assert_placed(w)
        self.assertIsNone(w.program.proc.poll(), "the first program ended")
        self.assertNotIn(STATUS_ENDED, w.sim.journal()[2:], "the switch was over too soon")
        w.wait_status(CHANGED_OFF, 10)
        w.wait_chain_ended(1, 10)
        self.assertEqual(w.sim.journal()[2:], ENABLE_RUN, "the switch was cut off or ran twice")
        self.assertEqual(w.chains(), [ENABLE_CHAIN], "the later start ran pkexec")
        time.sleep(1.0)
        self.assertIsNone(w.program.proc.poll(), "the program ended once the switch had ended")
        self.assertTrue(w.shown(), "the window went once the switch had ended")
        self.assertEqual(w.close(), 0, "exit status when closed again")
