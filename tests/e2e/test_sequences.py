"""Random sequences of what a user, the authentication and the tool do to the
real tovrik-control, checked after every step against a small model of what
the window must show (Hypothesis' stateful testing; the model is
sequence_model.py, the rules sequence_rules.py, the driver that runs the
program and checks it sequence_driver.py). A failing sequence is shrunk and
printed as the steps that reproduce it, each with its time.

    /usr/bin/python3 tests/e2e/test_sequences.py BINARY [unittest arguments]

The program runs on a private Xvfb, managed by KWin 5.27 (X11, without
compositing), under a simulated deepin. Its window is
read through AT-SPI on a private session bus, its pixels when the user looks
(a step), and its standard output after every step. The budget is fixed and
seeded, so that a failure reproduces; the environment raises it:
    TOVRIK_SEQUENCE_TOTAL_STEPS  steps on the program in all (45), in sequences
                              that each begin with a simulated system of their own
    TOVRIK_SEQUENCE_STEPS     steps of a sequence at most (15)
    TOVRIK_SEQUENCE_SEED      the seed (10: its sequences look at the window
                              idle and with the notice shown, print failure
                              lines, start during a slow query, are minimised,
                              covered and closed through the window manager,
                              and a run of it fails when one of these never
                              happened: RELIED_ON); "random" picks one and
                              prints it
    TOVRIK_SEQUENCE_SHRINK    seconds that shrinking a failure may take (150);
                              then the shortest failing sequence seen is printed
    TOVRIK_SEQUENCE_VERBOSE   1: every sequence's steps on stderr as it ends
bench/soak-sequences runs a long soak.
"""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sequence_driver  # noqa: E402
from harness import wait_until  # noqa: E402
from sequence_driver import (LINGER, BudgetSpent, ShrinkingTookTooLong,  # noqa: E402
                             shared)
from sequence_rules import Sequences, run_fixed_sequence  # noqa: E402
from hypothesis import HealthCheck, Phase, Verbosity, seed, settings  # noqa: E402
from hypothesis.errors import Flaky  # noqa: E402
from hypothesis.stateful import run_state_machine_as_test  # noqa: E402

# The seed of the fixed budget, and what its sequences and FIXED_SEQUENCE
# make happen that a check relies on (the kinds SHARED.seen counts): a run
# of this seed in which one of them never happened fails, naming it, since
# the checks it feeds did not run (a changed rule, a changed budget, another
# Hypothesis). FIXED_SEQUENCE makes FIXED_MAKES every time, and fails
# naming what it did not make; the seeded sequences must make the rest.
SEED = 10
RELIED_ON = [
    "starts", "second starts", "second starts during the start-up query",
    "taps (fast)", "taps (slow)", "taps (keys)", "taps while busy",
    "changes", "failure lines", "failure lines on stdout", "dismissals",
    "chains leaving a helper", "notice shown", "notice hidden", "notices seen to go",
    "looks while idle", "looks while busy", "looks at the notice shown",
    "looks at the notice hidden", "minimised windows brought back",
    "covers by an application", "covers by a popup", "closes by the window manager",
    "windows brought back", "exits after a chain",
]
# What the fixed sequence makes, whatever the timing: what the seeded ones
# make only when the timing allows, and the rest of its steps.
FIXED_MAKES = [
    "starts", "taps (fast)", "taps (keys)", "taps while busy",
    "changes", "dismissals", "notice shown", "notice hidden", "notices seen to go",
    "looks while busy", "looks at the notice shown", "looks at the notice hidden",
    "windows brought back", "exits after a chain",
]
SEEDED_MAKES = [kind for kind in RELIED_ON if kind not in FIXED_MAKES]


def tearDownModule():
    if sequence_driver.SHARED is None:
        return
    # The tool's helpers outlive their sequences by their seconds at most.
    wait_until(lambda: not any(os.path.exists(f"/proc/{p}") for p in sequence_driver.SHARED.helpers),
               LINGER + 2)
    sequence_driver.SHARED.stop()



def made_since(before):
    """The kinds counted since `before` (a copy of SHARED.seen)."""
    return {kind for kind, n in sequence_driver.SHARED.seen.items() if n > before.get(kind, 0)}



def assert_client_sound():
    """No GLib warning in the AT-SPI client, once it has taken in the
    programs that left: each program's objects reach it as it was told."""
    sequence_driver.SHARED.client.applications()
    assert not sequence_driver.SHARED.client.glib_warnings, (
        "GLib's warnings in the AT-SPI client: " + "; ".join(sequence_driver.SHARED.client.glib_warnings))


def budget():
    steps = int(os.environ.get("TOVRIK_SEQUENCE_STEPS", "15"))
    chosen = os.environ.get("TOVRIK_SEQUENCE_SEED", str(SEED))
    number = random.SystemRandom().randrange(1 << 32) if chosen == "random" else int(chosen)
    return steps, number


class RandomSequences(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shared()

    def test_sequences(self):
        before = dict(sequence_driver.SHARED.seen)
        steps, number = budget()
        print(f"sequences: seed {number}, {sequence_driver.SHARED.total_steps} steps in sequences of up to "
              f"{steps}", file=sys.stderr)
        began = time.monotonic()
        machine = seed(number)(Sequences)
        try:
            try:
                run_state_machine_as_test(machine, settings=settings(
                    max_examples=10 ** 6, stateful_step_count=steps, deadline=None,
                    database=None, print_blob=True, verbosity=Verbosity.normal,
                    phases=[Phase.explicit, Phase.generate, Phase.shrink],
                    suppress_health_check=list(HealthCheck)))
            except BudgetSpent:
                pass
        except (ShrinkingTookTooLong, Flaky) as e:
            count, log, error = sequence_driver.SHARED.failing
            why = (f"shrinking stopped after {sequence_driver.SHARED.shrink_budget:.0f} s"
                   if isinstance(e, ShrinkingTookTooLong)
                   else "the failure did not come back each time its sequence ran again")
            self.fail(f"{why}; the shortest failing sequence seen ({count} steps):\n  "
                      + "\n  ".join(log) + f"\n{error}")
        finally:
            if sequence_driver.SHARED.failing is not None:
                count, log, error = sequence_driver.SHARED.failing
                print(f"sequences: the shortest failing sequence run ({count} steps):\n  "
                      + "\n  ".join(log) + f"\n  {error}", file=sys.stderr)
            print(f"sequences: {sequence_driver.SHARED.sequences} sequences ({sequence_driver.SHARED.rejected} too short), "
                  f"{sequence_driver.SHARED.steps} steps ({sequence_driver.SHARED.program_steps} on the program) in "
                  f"{time.monotonic() - began:.1f} s", file=sys.stderr)
            print("sequences: seen " + ", ".join(f"{what} {n}" for what, n in
                                                sorted(sequence_driver.SHARED.seen.items())), file=sys.stderr)
        assert_client_sound()
        if number == SEED:
            made = made_since(before)
            missing = [kind for kind in SEEDED_MAKES if kind not in made]
            self.assertEqual(missing, [], f"the sequences of seed {SEED} never made: "
                             + ", ".join(missing) + "; the checks that rely on them did not run")


class FixedSequence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shared()

    def test_fixed_sequence(self):
        before = dict(sequence_driver.SHARED.seen)
        began = time.monotonic()
        run_fixed_sequence()
        assert_client_sound()
        made = made_since(before)
        print(f"fixed sequence: {time.monotonic() - began:.1f} s, made "
              + ", ".join(sorted(made)), file=sys.stderr)
        missing = [kind for kind in FIXED_MAKES if kind not in made]
        self.assertEqual(missing, [], "the fixed sequence never made: " + ", ".join(missing)
                         + "; the checks that rely on them did not run")


if __name__ == "__main__":
    harness.main()
