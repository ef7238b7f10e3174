"""Processes of the tests: waiting on a condition, ending a server, a
process's CPU time, and the tie that ends every child with the harness."""

import os
import signal
import subprocess
import time

def _die_with_harness():
    """In the child before exec: killed when the harness dies, even by
    SIGKILL (a CTest time-out), so no Xvfb or program outlives it."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns something truthy; returns that or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)

def terminate(proc, grace):
    """Ends a server of the tests: SIGTERM, so that it cleans up after
    itself, and SIGKILL if it has not ended after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()

def kill_group(proc):
    """Kills the process group that `proc` leads (whatever it started
    there) and reaps `proc`."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def cpu_ticks(pid):
    """User and system CPU ticks of a process, all its threads together."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
