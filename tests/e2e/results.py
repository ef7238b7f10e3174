"""What a Python test group ran, for scripts/test's table: each script ends
through main(), which runs unittest as before and, when TOVRIK_RESULTS names
a file, writes there how many cases passed, failed and were skipped, with
the reasons (scripts/tally adds them up). A case is a test method; one with
a failed subtest failed, one with a skipped subtest was skipped.

A case that cannot run here calls unavailable(): a skip with its reason,
except in a full run (TOVRIK_FULL_RUN=1, set by scripts/test), which must
run every case and so fails it instead."""

import json
import os
import sys
import unittest


def full_run():
    return os.environ.get("TOVRIK_FULL_RUN") == "1"


def unavailable(test, reason):
    """Skips `test` for `reason`, or fails it in a full run."""
    if full_run():
        test.fail(f"{reason} (a full run must run this case)")
    test.skipTest(reason)


def _case(test):
    """The test method a result is about: a subtest's own test case."""
    return getattr(test, "test_case", test).id()


class _Result(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.started = []

    def startTest(self, test):
        super().startTest(test)
        self.started.append(test.id())


def outcome(result):
    """{passed, failed, skipped, skips: [[case, reason]], failures: [case]}."""
    cases = list(dict.fromkeys(result.started))
    failed = list(dict.fromkeys(
        _case(t) for t, _ in result.failures + result.errors)) + [
        t.id() for t in result.unexpectedSuccesses]
    skips = [[_case(t), reason] for t, reason in result.skipped]
    skipped = [c for c in dict.fromkeys(c for c, _ in skips) if c not in failed]
    # A class or module whose set-up failed or skipped counts as one case.
    for c in failed + skipped:
        if c not in cases:
            cases.append(c)
    return {"passed": len(cases) - len(failed) - len(skipped), "failed": len(failed),
            "skipped": len(skipped), "skips": skips, "failures": failed}


def write(result, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(outcome(result), f)
    os.replace(path + ".tmp", path)


def main(argv=None):
    """unittest.main over the calling script's module and arguments; writes
    the outcome to $TOVRIK_RESULTS and tells whether everything passed."""
    path = os.environ.get("TOVRIK_RESULTS")
    if path:
        # A result left from an earlier run must not pass for this one.
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_Result)
    result = unittest.main(module="__main__", testRunner=runner, exit=False,
                           argv=argv or sys.argv).result
    if path:
        write(result, path)
    return result.wasSuccessful()
