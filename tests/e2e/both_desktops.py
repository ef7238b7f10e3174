"""Cases that run on both desktops: on a bare X server (test_launch.py's
Launch) and under KWin (test_window_manager.py's Plain and Composited). A
group mixes a class of these into its unittest.TestCase and gives it
window(): the program started on its desktop, a harness.WindowUnderTest
whose gone(), shown() and ask_to_close() are its desktop's own,
and assert_placed(window): where the desktop must show it (centred, on
the screen or, framed, on the work area), also when it comes back."""

from harness import wait_until
from harness.expected import CHANGED_OFF, ENABLE_CHAIN, ENABLE_RUN


class ClosedDuringAChain:
    def test_closed_during_a_chain_then_started_again(self):
        # Closed as the desktop closes windows while its chain runs (held in
        # its authentication until the test releases it, so that it still
        # runs however slowly a loaded machine lets the test act), the
        # window goes while the chain runs on: as root, the program cannot
        # withdraw it. A later start meanwhile runs no pkexec, ends with 0
        # and brings the window back (active, under a manager), busy, then
        # with the switch's result, and it stays: the user opened it again.
        w = self.window()
        w.sim.work(2)
        w.sim.hold()
        self.addCleanup(w.sim.hold, False)
        w.click_button(0)
        self.assertTrue(wait_until(lambda: w.sim.pkexecs() and len(w.sim.calls()) >= 2, 5),
                        "the chain's pkexec never ran")
        w.ask_to_close()
        self.assertTrue(wait_until(w.gone, 5, 0.02), "the window stayed")
        self.assertIsNone(w.program.proc.poll(), "the program ended during its chain")
        took = w.start_again()
        self.assertIsNotNone(took, "the closed window did not come back")
        self.assert_placed(w)
        self.assertIsNone(w.program.proc.poll(), "the first program ended")
        self.assertEqual(w.sim.journal()[2:], [], "the chain went on while held")
        self.assertFalse(w.idle(), "back, but not busy while its chain runs")
        w.sim.hold(False)
        w.wait_status(CHANGED_OFF, 10)
        w.wait_chain_ended(1, 10)
        self.assertEqual(w.sim.journal()[2:], ENABLE_RUN, "the switch was cut off or ran twice")
        self.assertEqual(w.chains(), [ENABLE_CHAIN], "the later start ran pkexec")
        # It has taken in the chain's end and all since (a ping's round
        # trip), and it stays.
        w.ping()
        self.assertIsNone(w.program.proc.poll(), "the program ended once the switch had ended")
        self.assertTrue(w.shown(), "the window went once the switch had ended")
        self.assertEqual(w.close(), 0, "exit status when closed again")
