"""The real tovrik-control against the real polkit: Debian's setuid pkexec and
polkitd on a private system bus, an authentication agent of our own, the
program run as an unprivileged user on the test's Xvfb, its texts read
exactly through AT-SPI on the sandbox's accessibility bus. Only
deepin-immutable-writable is simulated. See sandbox.py for the machine.

    /usr/bin/python3 tests/polkit/test_polkit.py BINARY [unittest arguments]

Needs root (it makes the sandbox in a private namespace); a developer who is
not root leaves this group out with `ctest -LE polkit`.
"""

import json
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox  # noqa: E402
from sandbox import AUTH_ADMIN, NO, PASS, YES  # noqa: E402
import harness  # noqa: E402  (tests/e2e, put on the path by sandbox)
import results  # noqa: E402
from harness.expected import (CHANGED_OFF, CHANGED_ON, DISABLE, DISABLE_CHAIN, ENABLE,  # noqa: E402
                              ENABLE_BEGAN, ENABLE_CHAIN, ENABLE_ENDED, ENABLE_RUN, FAILED_126,
                              FAILED_127, NOTICE, START_ON, START_UNKNOWN, STARTUP_QUERY,
                              STATUS, STATUS_RUN, WITHDRAWN)

BINARY = None
SANDBOX = None
# The AT-SPI client on the sandbox's accessibility bus, which the program
# run as the test user reaches too.
CLIENT = None
# The window's elements on the accessibility bus: the state line, the
# version line, the two buttons, and the red line below them.
RED_LINE = 4
# Each test of this file ends within this, whatever polkit does: nothing in
# polkit times out by itself.
TEST_TIMEOUT = 60
# ImGui's double-click time (0.30 s, no desktop settings here), with a margin.
DOUBLE_CLICK_SECONDS = 0.5

MODULE = "tovrik-control-atk.so"
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin:/root/bin"
NOT_AUTHORIZED = "Error executing command as another user: Not authorized"
DISMISSED = "Error executing command as another user: Request dismissed"

# Runs as the test user: waits until the harness writes to the FIFO, then
# becomes the program. The agent registers for this pid meanwhile; the exec
# keeps the pid and the start time polkit knows the process by.
WAIT_THEN_EXEC = 'fifo=$1; shift; read go < "$fifo" && exec "$@"'


class UserProgram(harness.Launched):
    """The program run as the test user, with DISPLAY and the user's own
    Xauthority; optionally with an authentication agent registered for it
    before it starts."""

    def __init__(self, sb, xvfb, agent=None, terminal=None):
        self.dir = tempfile.mkdtemp(prefix="run-", dir=sb.root)
        os.chmod(self.dir, 0o711)
        self.cwd = os.path.join(self.dir, "cwd")
        os.mkdir(self.cwd, 0o700)
        os.chown(self.cwd, sb.uid, sb.gid)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.agent_log = os.path.join(self.dir, "agent.log")
        self.agent = None
        fifo = os.path.join(self.dir, "go")
        os.mkfifo(fifo, 0o600)
        os.chown(fifo, sb.uid, sb.gid)
        env = sb.user_env(DISPLAY=xvfb.name, XAUTHORITY=os.path.join(sb.home, ".Xauthority"),
                          AT_SPI_BUS_ADDRESS=sb.a11y_address)
        def take_terminal():
            if terminal is not None:
                import fcntl
                import termios
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # A session of its own and no terminal: pkexec finds no tty for a
            # text agent, as under a desktop. With `terminal` (a pty's slave
            # side), that is its controlling terminal, as when started from
            # a shell.
            self.proc = subprocess.Popen(
                sb.as_user(["/bin/sh", "-c", WAIT_THEN_EXEC, "sh", fifo, BINARY]),
                env=env, cwd=self.cwd,
                stdin=subprocess.DEVNULL if terminal is None else terminal, stdout=out,
                stderr=err, start_new_session=True, preexec_fn=take_terminal)
        try:
            waiting = harness.wait_until(lambda: self._waits_as(sb.uid), 5, 0.005)
            if not waiting:
                raise AssertionError("the wrapper never ran as the test user")
            if agent is not None:
                self._start_agent(agent)
            self._release(fifo)
        except BaseException:
            self.stop()
            raise

    def _waits_as(self, uid):
        try:
            with open(f"/proc/{self.proc.pid}/cmdline", "rb") as f:
                shell = f.read().split(b"\0")[0] == b"/bin/sh"
            return shell and sandbox.read_proc_uid(self.proc.pid) == uid
        except OSError:
            return False

    def _start_agent(self, options):
        args = [sandbox.PYTHON, os.path.join(HERE, "agent.py"), "--pid", str(self.proc.pid),
                "--log", self.agent_log]
        for key, value in options.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        with open(os.path.join(self.dir, "agent.stderr"), "wb") as err:
            self.agent = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=err)
        ready, _, _ = select.select([self.agent.stdout], [], [], 10)
        line = self.agent.stdout.readline() if ready else b""
        if line.strip() != b"registered":
            with open(os.path.join(self.dir, "agent.stderr"), errors="replace") as f:
                raise AssertionError("the agent did not register: " + f.read())

    def _release(self, fifo):
        def opened():
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO: the wrapper has not opened it yet
                return None
        fd = harness.wait_until(opened, 5, 0.005)
        if fd is None:
            raise AssertionError("the wrapper never opened its FIFO")
        os.write(fd, b"go\n")
        os.close(fd)

    def stop(self):
        harness.kill_group(self.proc)
        if self.agent is not None:
            self.agent.kill()
            self.agent.wait()
            self.agent.stdout.close()

    def agent_events(self, kind):
        """The agent's log lines that hold this key ("asked" or "answer")."""
        if not os.path.exists(self.agent_log):
            return []
        with open(self.agent_log) as f:
            return [e for e in map(json.loads, f) if kind in e]


class UserXvfb(harness.Bare):
    """A desktop of an Xvfb that only admits holders of its cookie."""

    def open(self, test):
        xvfb = user_xvfb(test)
        screen = harness.Screen(xvfb)
        test.addCleanup(screen.close)
        screen.park_pointer()
        return xvfb, screen, None


class Window(harness.WindowUnderTest):
    """The e2e tests' window, looked at the same way (its texts through
    AT-SPI, on the sandbox's accessibility bus), but the program is started
    by UserProgram on an Xvfb that only admits holders of its cookie:
    started()."""

    def accessible(self):
        if self.elements is not None:
            return super().accessible()
        # The bridge serves its direct connection, which the client opens
        # when it first meets the application, to its own user alone: that
        # connection is made as the test user.
        os.seteuid(SANDBOX.uid)
        try:
            return super().accessible()
        finally:
            os.seteuid(0)

    def red_line(self):
        """The red line's text, exactly, and whether it shows: AT-SPI."""
        element = self.accessible()[1][RED_LINE]
        return self.client.text(element), "showing" in self.client.states(element)

    def assert_red_below_the_buttons(self, img):
        box = img.red_box()
        self.test.assertIsNotNone(box, "no red text")
        self.test.assertGreaterEqual(box[1], self.layout(img)["buttons"][1][2],
                                     "red text not below the buttons")

    def wait_state_line(self, before, expected, timeout=5):
        """Waits for the state line to become `expected` (AT-SPI) and the
        text lines on screen to change from `before`."""
        self.wait_status(expected, timeout)
        if not wait_until(lambda: self.label_area(self.grab()) != before, timeout):
            self.test.fail(f"the state line never changed on screen; stderr: "
                           f"{self.program.stderr()!r}")

    def wait_stdout_line(self, line, timeout):
        if not wait_until(lambda: line in self.program.stdout().splitlines(), timeout):
            self.test.fail(f"stdout never had {line!r}: {self.program.stdout()!r}; "
                           f"stderr: {self.program.stderr()!r}")
        return time.monotonic()


def started(test, agent=None, writable="false", terminal=None):
    """The window of the program that UserProgram starts as the test user,
    with an authentication agent (`agent`'s options) registered for it and
    `terminal` as its controlling terminal, if given."""
    sb = SANDBOX
    sb.sim.set_writable(writable)
    return Window(test, binary=BINARY, desktop=UserXvfb(), sim=sb.sim, bus=None, client=CLIENT,
                  starter=lambda w: UserProgram(sb, w.xvfb, agent, terminal))


def user_xvfb(test):
    """An Xvfb that only admits holders of its cookie: the harness (through
    XAUTHORITY) and the test user (its ~/.Xauthority)."""
    sb = SANDBOX
    cookie = secrets.token_hex(16)
    server_auth = os.path.join(tempfile.mkdtemp(prefix="x-", dir=sb.root), "server")
    xauth(server_auth, ":0", cookie)  # the server takes any display's cookie
    xvfb = harness.Xvfb(auth=server_auth)
    test.addCleanup(xvfb.stop)
    # Ours, for the harness's own connection, and the user's own copy.
    ours = os.path.join(os.path.dirname(server_auth), "harness")
    xauth(ours, xvfb.name, cookie)
    os.environ["XAUTHORITY"] = ours
    users = os.path.join(sb.home, ".Xauthority")
    shutil.copy(ours, users)
    os.chmod(users, 0o600)
    os.chown(users, sb.uid, sb.gid)
    return xvfb


def xauth(path, display, cookie):
    subprocess.run(["xauth", "-q", "-f", path, "add", display, ".", cookie], check=True,
                   stderr=subprocess.DEVNULL)


def wait_until(predicate, timeout, interval=0.05):
    return harness.wait_until(predicate, timeout, interval)


def run_as_user(args, path=sandbox.USER_PATH):
    return SANDBOX.run_as_user(args, SANDBOX.user_env(PATH=path))


class PolkitCase(unittest.TestCase):
    def setUp(self):
        signal.alarm(TEST_TIMEOUT)
        self.addCleanup(signal.alarm, 0)
        SANDBOX.answer(NO)
        self.runs_before = len(SANDBOX.tool_runs())

    def new_runs(self):
        return SANDBOX.tool_runs()[self.runs_before:]

    def assert_ran_as_root(self, runs, argvs, chain=None):
        """The tool's runs: as root, with pkexec's environment, these
        argument vectors; a chain's first command called by bash -c."""
        self.assertEqual([r["argv"] for r in runs], argvs)
        for r in runs:
            self.assertEqual(r["uid"], 0)
            self.assertEqual(r["env"].get("PATH"), ROOT_PATH)
            self.assertEqual(r["env"].get("PKEXEC_UID"), str(SANDBOX.uid))
            self.assertEqual((r["env"].get("USER"), r["env"].get("HOME")), ("root", "/root"))
            for dropped in ("DISPLAY", "XAUTHORITY"):
                self.assertNotIn(dropped, r["env"])
        if chain is not None:
            self.assertEqual(runs[0]["caller"], ["/usr/bin/bash", "-c", chain])

    def assert_failure_shown(self, w, before, line):
        """After a refused chain: the failure line (its text exactly,
        through AT-SPI) in red below the buttons, and the lines above them
        as they were (`before`, pixels)."""
        self.assertIsNotNone(w.wait_red(True, 2), "no red failure line")
        img = w.grab()
        w.assert_red_below_the_buttons(img)
        self.assertEqual(w.red_line(), (line, True), "the red line")
        self.assertEqual(w.label_area(img), before, "the state line changed")


class Allowed(PolkitCase):
    def test_turn_off_and_on_without_a_password(self):
        # The example rule of docs/ lets the group sudo, which the test user
        # is in, run the program's three commands; no agent is running.
        SANDBOX.answer(PASS)
        w = started(self)
        w.assert_status(START_ON)
        self.assert_ran_as_root(self.new_runs(), [STATUS])
        self.assertTrue(self.new_runs()[0]["caller"][0].endswith("tovrik-control"))

        before = w.label_area(w.grab())
        w.click_button(0)
        w.wait_state_line(before, CHANGED_OFF)
        self.assertIsNotNone(w.wait_red(True, 2), "no notice after the change")
        self.assertEqual(w.red_line(), (NOTICE, True), "the red line")
        self.assert_ran_as_root(self.new_runs()[1:], [ENABLE, STATUS], ENABLE_CHAIN)
        self.assertEqual(SANDBOX.sim.writable(), "true")

        before = w.label_area(w.grab())
        # A press within the double-click time of the last tap is the
        # second half of a double-click, which the window drops; the chain
        # here can end sooner than that.
        time.sleep(DOUBLE_CLICK_SECONDS)
        w.click_button(1)
        w.wait_state_line(before, CHANGED_ON)
        self.assert_ran_as_root(self.new_runs()[3:], [DISABLE, STATUS], DISABLE_CHAIN)
        self.assertEqual(SANDBOX.sim.writable(), "false")
        self.assertEqual(w.close(5), 0)
        self.assertEqual((w.program.stdout(), w.program.stderr()), ("", ""))

    def test_example_rule_grants_nothing_else(self):
        SANDBOX.answer(PASS)
        fake_bin = os.path.join(SANDBOX.home, "bin")
        os.makedirs(fake_bin, exist_ok=True)
        shutil.copy("/usr/bin/bash", fake_bin)
        cases = [
            ("another command", ["pkexec", "bash", "-c", "id -u"], sandbox.USER_PATH),
            ("the chain and more", ["pkexec", "bash", "-c", ENABLE_CHAIN + "; id -u"],
             sandbox.USER_PATH),
            ("a bash of the user's own", ["pkexec", "bash", "-c", ENABLE_CHAIN],
             fake_bin + ":" + sandbox.USER_PATH),
        ]
        for name, args, path in cases:
            with self.subTest(name):
                done = run_as_user(args, path)
                self.assertEqual(done.returncode, 127, done.stderr)
        # The same commands that the rule does let through, as a control.
        done = run_as_user(["pkexec"] + STARTUP_QUERY)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_ran_as_root(self.new_runs(), [STATUS])


class Refused(PolkitCase):
    def test_refused_by_a_rule(self):
        # A NO is final: polkitd does not even ask the agent.
        w = started(self, agent={"answer": "approve"})
        w.assert_status(START_UNKNOWN)
        before = w.label_area(w.grab())
        w.click_button(0)
        w.wait_stdout_line(FAILED_127, 5)
        self.assert_failure_shown(w, before, FAILED_127)
        self.assertEqual(w.close(5), 0)
        self.assertEqual(w.program.stdout().splitlines(), [FAILED_127])
        self.assertEqual(w.program.stderr().count(NOT_AUTHORIZED), 2, w.program.stderr())
        self.assertEqual(w.program.agent_events("asked"), [])
        self.assertEqual(self.new_runs(), [])


class Cancelled(PolkitCase):
    def test_cancelled_in_the_agent(self):
        SANDBOX.answer(YES)
        w = started(self, agent={"answer": "cancel"})
        w.assert_status(START_ON)
        SANDBOX.answer(AUTH_ADMIN)
        before = w.label_area(w.grab())
        w.click_button(0)
        w.wait_stdout_line(FAILED_126, 5)
        # A cancel is the user's own choice: nothing to show, in any case.
        w.assert_no_red_for(1.5)
        self.assertFalse(w.red_line()[1], "the red line shows")
        self.assertEqual(w.label_area(w.grab()), before, "the window changed")
        self.assertEqual(w.close(5), 0)
        self.assertEqual(w.program.stdout().splitlines(), [FAILED_126])
        self.assertIn(DISMISSED, w.program.stderr())
        asked = w.program.agent_events("asked")
        self.assertEqual([a["action"] for a in asked], ["org.freedesktop.policykit.exec"])
        self.assertIn("/usr/bin/bash", asked[0]["message"])
        self.assertEqual(asked[0]["identities"], [["unix-user", {"uid": SANDBOX.uid}]])
        self.assertEqual([r["argv"] for r in self.new_runs()], [STATUS])
        self.assertEqual(SANDBOX.sim.writable(), "false")


class Password(PolkitCase):
    def test_the_users_password(self):
        SANDBOX.answer(AUTH_ADMIN)
        password_file = os.path.join(SANDBOX.root, "typed")
        with open(password_file, "w") as f:
            f.write(sandbox.PASSWORD)
        w = started(self, agent={"answer": "password", "user": sandbox.USER,
                                "password_file": password_file})
        w.assert_status(START_ON)

        with open(password_file, "w") as f:
            f.write(sandbox.PASSWORD + "x")
        before = w.label_area(w.grab())
        tapped = time.monotonic()
        w.click_button(0)
        refused = w.wait_stdout_line(FAILED_127, 8)
        self.assert_failure_shown(w, before, FAILED_127)

        with open(password_file, "w") as f:
            f.write(sandbox.PASSWORD)
        before = w.label_area(w.grab())
        w.click_button(0)
        # The notice is not looked for here: the failure line's timer, still
        # running, may already have hidden it (Allowed and SlowAgent see it).
        w.wait_state_line(before, CHANGED_OFF)
        self.assertEqual(w.close(5), 0)

        answers = [a["answer"] for a in w.program.agent_events("answer")]
        self.assertEqual(answers, ["password accepted", "password refused", "password accepted"])
        self.assert_ran_as_root(self.new_runs(), [STATUS, ENABLE, STATUS])
        self.assertEqual(self.new_runs()[1]["caller"], ["/usr/bin/bash", "-c", ENABLE_CHAIN])
        self.assertEqual(w.program.stdout().splitlines(), [FAILED_127])
        self.assertEqual(w.program.stderr().count(NOT_AUTHORIZED), 1, w.program.stderr())
        print(f"wrong password: exit status 127 after {refused - tapped:.2f} s", file=sys.stderr)


class NoAgent(PolkitCase):
    def test_no_agent(self):
        SANDBOX.answer(AUTH_ADMIN)
        w = started(self)
        w.assert_status(START_UNKNOWN)
        before = w.label_area(w.grab())
        w.click_button(0)
        w.wait_stdout_line(FAILED_127, 5)
        self.assert_failure_shown(w, before, FAILED_127)
        self.assertEqual(w.close(5), 0)
        self.assertEqual(w.program.stdout().splitlines(), [FAILED_127])
        self.assertEqual(self.new_runs(), [])
        print("no agent, stderr: " + repr(w.program.stderr()), file=sys.stderr)

    def test_no_agent_but_a_terminal(self):
        # Started from a terminal: pkexec would fall back to its text agent
        # there, but a switch's chain has a session of its own without the
        # terminal, so it fails as without one, and nothing is asked on the
        # terminal. The start-up query, in our session, may use it.
        SANDBOX.answer(YES)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        w = started(self, terminal=slave)
        os.close(slave)
        SANDBOX.answer(AUTH_ADMIN)
        before = w.label_area(w.grab())
        w.click_button(0)
        w.wait_stdout_line(FAILED_127, 5)
        self.assert_failure_shown(w, before, FAILED_127)
        shown = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                shown += os.read(master, 4096)
            except OSError:
                break
        self.assertEqual(shown, b"", "something was asked on the terminal")
        self.assertEqual(w.close(5), 0)
        self.assertEqual(w.program.stdout().splitlines(), [FAILED_127])
        self.assertEqual([r["argv"] for r in self.new_runs()], [STATUS])
        print("no agent, a terminal, stderr: " + repr(w.program.stderr()), file=sys.stderr)


class SlowAgent(PolkitCase):
    def test_agent_answers_after_3_s(self):
        delay = 3
        SANDBOX.answer(YES)
        # Held past its delay until the input below has been taken in: a
        # loaded machine may be slow to send it.
        hold = os.path.join(tempfile.mkdtemp(prefix="hold-"), "let-go")
        self.addCleanup(shutil.rmtree, os.path.dirname(hold), True)
        w = started(self, agent={"answer": "approve", "delay": delay, "hold": hold})
        w.assert_status(START_ON)
        SANDBOX.answer(AUTH_ADMIN)
        w.screen.watch_root()
        before = w.label_area(w.grab())
        # A double-click: one chain, one request to the agent.
        w.click_button(0, count=2)
        asked = wait_until(lambda: w.program.agent_events("asked"), 2)
        self.assertTrue(asked, "the agent was not asked")
        since = asked[0]["asked"]
        stamp = 31337
        w.screen.ping(w.win, stamp)
        self.assertIsNotNone(w.screen.ping_reply(stamp, 1.5),
                             "no answer to _NET_WM_PING while pkexec waits")
        self.assertEqual(w.label_area(w.grab()), before)
        w.click_button(1)
        w.screen.focus(w.win)
        for key in ("space", "Return", "Down", "space"):
            w.screen.key(key)
        # Answered after the input: the window has taken all of it, with the
        # authentication still waiting.
        stamp += 1
        w.screen.ping(w.win, stamp)
        self.assertIsNotNone(w.screen.ping_reply(stamp, 3), "no answer to the ping after the input")
        self.assertEqual(w.program.agent_events("answer"), [], "answered before the hold ended")
        with open(hold, "w"):
            pass
        w.wait_state_line(before, CHANGED_OFF, delay + 3)
        answered = w.program.agent_events("answer")
        self.assertEqual(len(answered), 1)
        self.assertGreaterEqual(answered[0]["answered"] - since, delay - 0.05)
        self.assertIsNotNone(w.wait_red(True, 2), "no notice after the change")
        time.sleep(1)
        self.assertEqual(len(w.program.agent_events("asked")), 1, "input during the wait ran")
        self.assert_ran_as_root(self.new_runs()[1:], [ENABLE, STATUS], ENABLE_CHAIN)
        self.assertEqual(w.close(5), 0)


class Lasting(PolkitCase):
    """Closing the window or SIGTERM: during the dialog the request is
    withdrawn; once authorised, the switch runs to its end."""

    WORK = 3

    def setUp(self):
        super().setUp()
        self.journal_before = len(SANDBOX.sim.journal())
        SANDBOX.sim.work(self.WORK)
        self.addCleanup(SANDBOX.sim.work, None)

    def new_journal(self):
        return SANDBOX.sim.journal()[self.journal_before:]

    def test_closed_during_the_dialog(self):
        delay = 4
        SANDBOX.answer(YES)
        w = started(self, agent={"answer": "approve", "delay": delay})
        SANDBOX.answer(AUTH_ADMIN)
        w.click_button(0)
        self.assertTrue(wait_until(lambda: w.program.agent_events("asked"), 5),
                        "the agent was not asked")
        time.sleep(0.3)
        closed = time.monotonic()
        w.screen.delete_window(w.win)
        # Gone while the dialog still waits for its answer, not once the
        # request has ended.
        self.assertTrue(wait_until(w.unmapped, delay - 1, 0.01), "the window stayed")
        unmapped = time.monotonic() - closed
        self.assertEqual(w.program.agent_events("answer"), [], "gone only after the answer")
        self.assertEqual(w.program.wait(3), 0)
        exited = time.monotonic() - closed
        self.assertTrue(wait_until(lambda: w.program.agent_events("cancelled_by_polkitd"), 5),
                        "polkitd never cancelled the dialog")
        # Past the agent's answer: still nothing ran as root.
        time.sleep(delay)
        self.assertEqual([r["argv"] for r in self.new_runs()], [STATUS])
        self.assertEqual(self.new_journal(), STATUS_RUN)
        self.assertEqual(SANDBOX.sim.writable(), "false")
        self.assertEqual(w.program.stdout().splitlines(), [WITHDRAWN])
        print(f"closed during the dialog: unmapped after {unmapped:.3f} s, "
              f"exit 0 after {exited:.3f} s", file=sys.stderr)

    def end_during_the_work(self, end, status):
        SANDBOX.answer(YES)
        w = started(self)
        w.click_button(0)
        self.assertTrue(wait_until(lambda: ENABLE_BEGAN in self.new_journal(), 10),
                        "the switch never began")
        time.sleep(0.5)
        ended = time.monotonic()
        end(w)
        # Gone while the switch still works, not once it has ended.
        self.assertTrue(wait_until(w.unmapped, self.WORK + 5, 0.01), "the window stayed")
        unmapped = time.monotonic() - ended
        self.assertNotIn(ENABLE_ENDED, self.new_journal(), "gone only after the switch")
        self.assertEqual(w.program.wait(self.WORK + 10), status)
        self.assertEqual(self.new_journal()[2:], ENABLE_RUN)
        self.assert_ran_as_root(self.new_runs()[1:], [ENABLE, STATUS], ENABLE_CHAIN)
        self.assertEqual(SANDBOX.sim.writable(), "true")
        self.assertEqual(w.program.stdout(), "")
        return unmapped

    def test_closed_during_the_work(self):
        unmapped = self.end_during_the_work(lambda w: w.screen.delete_window(w.win), 0)
        print(f"closed during the work: unmapped after {unmapped:.3f} s", file=sys.stderr)

    def test_sigterm_during_the_work(self):
        unmapped = self.end_during_the_work(
            lambda w: os.kill(w.program.proc.pid, signal.SIGTERM), -signal.SIGTERM)
        print(f"SIGTERM during the work: unmapped after {unmapped:.3f} s", file=sys.stderr)


class StartUpWait(PolkitCase):
    def test_sigterm_during_the_start_up_dialog(self):
        # SIGTERM while the start-up query's dialog is up: the program ends
        # within 2 s, withdrawing the request, which polkitd then cancels in
        # the agent; past the agent's answer nothing has run as root.
        delay = 4
        journal_before = len(SANDBOX.sim.journal())
        SANDBOX.answer(AUTH_ADMIN)
        xvfb = user_xvfb(self)
        program = UserProgram(SANDBOX, xvfb, agent={"answer": "approve", "delay": delay})
        self.addCleanup(program.stop)
        self.assertTrue(wait_until(lambda: program.agent_events("asked"), 10),
                        "the agent was not asked; stderr: " + program.stderr())
        time.sleep(0.3)
        sent = time.monotonic()
        os.kill(program.proc.pid, signal.SIGTERM)
        rc = program.wait(2)
        self.assertIsNotNone(rc, "still running 2 s after SIGTERM")
        print(f"SIGTERM during the start-up dialog: ended after {time.monotonic() - sent:.3f} s",
              file=sys.stderr)
        self.assertEqual(rc, -signal.SIGTERM, "exit status (negative: the signal)")
        self.assertTrue(wait_until(lambda: program.agent_events("cancelled_by_polkitd"), 5),
                        "polkitd never cancelled the dialog")
        time.sleep(delay)
        self.assertEqual(self.new_runs(), [], "ran as root")
        self.assertEqual(SANDBOX.sim.journal()[journal_before:], [])


def main():
    global BINARY, SANDBOX, CLIENT
    sandbox.enter_namespace([os.path.abspath(__file__)] + sys.argv[1:])
    # We are the namespace's init now: SIGTERM (CTest, unshare) would be
    # ignored without a handler; with it the clean-ups run. The alarm
    # bounds every test.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    def timed_out(*_):
        raise TimeoutError(f"test still running after {TEST_TIMEOUT} s")
    signal.signal(signal.SIGALRM, timed_out)
    binary = os.path.abspath(sys.argv.pop(1))
    mounts = sandbox.mount_table()
    try:
        SANDBOX = sandbox.Sandbox()
    except sandbox.CannotRun as e:
        sys.exit(f"The polkit tests cannot run here: {e}")
    try:
        # A copy the test user may run wherever the build tree lies.
        BINARY = os.path.join(SANDBOX.path("bin"), "tovrik-control")
        os.makedirs(os.path.dirname(BINARY), 0o755)
        shutil.copy(binary, BINARY)
        os.chmod(BINARY, 0o755)
        # Its accessibility module beside it, where the program looks first.
        module = os.path.join(os.path.dirname(binary), MODULE)
        if os.path.exists(module):
            shutil.copy(module, os.path.dirname(BINARY))
        os.environ["AT_SPI_BUS_ADDRESS"] = SANDBOX.a11y_address
        CLIENT = harness.AtspiClient()
        passed = results.main()
    finally:
        SANDBOX.close()
    left = sandbox.leftovers(mounts, SANDBOX.root)
    for thing in left:
        print("left behind: " + thing, file=sys.stderr)
    sys.exit(0 if passed and not left else 1)


if __name__ == "__main__":
    main()
