"""A machine of its own for the real polkit, inside a private mount and pid
namespace: a system bus (dbus-daemon --system) and Debian's polkitd on it,
an accessibility bus with at-spi2-core's registry that every user may reach,
the test's rules, an unprivileged user with a password who exists only
here, the simulated deepin-immutable-writable in /usr/bin and a deepin 25
release file. Debian's setuid pkexec and polkit-agent-helper-1 are used as
installed.

Nothing of it outlives the namespace: the mounts go with it, every process
started here is killed with its init (the test), and all files live in one
temporary folder that is removed at the end.
"""

import crypt
import ctypes
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402

PYTHON = "/usr/bin/python3"
PKEXEC = "/usr/bin/pkexec"
POLKITD = "/usr/lib/polkit-1/polkitd"
HELPER = "/usr/lib/polkit-1/polkit-agent-helper-1"
BUS_SOCKET = "/run/dbus/system_bus_socket"
REGISTRY = "/usr/libexec/at-spi2-registryd"
EXAMPLE_RULE = os.path.join(SOURCE, "docs", "50-tovrik-control-sudo.rules")

USER = "tovriktest"
PASSWORD = "Zhe-shi-mima-42"
# The PATH a deepin user's session has.
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"

# Answers the test's rule can give, read from a file at every check so that
# a test changes them between two calls without a reload of the rules.
YES, NO, AUTH_ADMIN, PASS = "yes", "no", "auth_admin", "pass"

TEST_RULE = """// The test's rule: for the test user's pkexec calls, the answer in
// @ANSWER@; "pass" leaves the decision to the rules after this one.
polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec" || subject.user != "@USER@")
        return polkit.Result.NOT_HANDLED;
    var answer = polkit.spawn(["/bin/cat", "@ANSWER@"]).trim();
    polkit.log("tovrik test: " + action.lookup("command_line") + " -> " + answer);
    if (answer == "yes")
        return polkit.Result.YES;
    if (answer == "no")
        return polkit.Result.NO;
    if (answer == "auth_admin")
        return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NOT_HANDLED;
});
"""

# Stands in /usr/bin for the tool: notes who ran it, how, and from where,
# then hands over to the simulated tool of the e2e tests.
TOOL_RECORDER = """#!/bin/sh
runs=@STATE@/runs
mkdir -p "$runs"
run="$runs/$(printf '%03d' "$(ls "$runs" | wc -l)")"
mkdir "$run.tmp"
id -u >"$run.tmp/uid"
env -0 >"$run.tmp/env"
printf '%s\\0' "$@" >"$run.tmp/argv"
cat "/proc/$PPID/cmdline" >"$run.tmp/caller"
mv "$run.tmp" "$run"
exec @BIN@/deepin-immutable-writable "$@"
"""


# at-spi2-core's accessibility bus, but open to every user of the sandbox:
# the program runs as the test user, the AT-SPI client as root.
ACCESSIBILITY_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>accessibility</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class CannotRun(Exception):
    """The machine cannot hold the sandbox; the message says why."""


def preflight():
    """Reasons the sandbox cannot be made here, in words for whoever runs
    the tests; an empty list when it can."""
    problems = []
    if os.geteuid() != 0:
        problems.append("it must run as root: it mounts in a private namespace, "
                        "runs its own system bus and polkitd and adds a user there")
    for path in (PKEXEC, POLKITD, HELPER, REGISTRY, "/usr/bin/dbus-daemon", "/usr/bin/gdbus",
                 "/usr/bin/setpriv", "/usr/bin/unshare", "/usr/bin/xauth", PYTHON):
        if not os.path.exists(path):
            problems.append(f"{path} is missing (scripts/install-deps test installs it)")
    for path in (PKEXEC, HELPER):
        if os.path.exists(path) and not os.stat(path).st_mode & 0o4000:
            problems.append(f"{path} is not setuid")
    for path in (PKEXEC, HELPER):
        if os.path.exists(path) and os.statvfs(path).f_flag & os.ST_NOSUID:
            problems.append(f"{path} is on a file system mounted nosuid")
    with open("/proc/self/status") as f:
        if any(line.split() == ["NoNewPrivs:", "1"] for line in f):
            problems.append("no_new_privs is set for this process: setuid programs "
                            "cannot gain root")
    try:
        pwd.getpwnam("polkitd")
    except KeyError:
        problems.append("the system user polkitd does not exist (package polkitd)")
    return problems


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def free_id(taken, start=61000):
    n = start
    while n in taken:
        n += 1
    return n


def read_proc_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


class Sandbox:
    """Must be made by the init of a fresh mount and pid namespace."""

    def __init__(self, release_version="25"):
        self.root = tempfile.mkdtemp(prefix="tovrik-polkit-")
        # Others may pass through to what is theirs inside.
        os.chmod(self.root, 0o711)
        self.mounts = []
        self.daemons = []
        try:
            self._make(release_version)
        except BaseException:
            self.close()
            raise

    # -- making -------------------------------------------------------------
    def _make(self, release_version):
        self.sim = harness.SimulatedDeepin(version=release_version, parent=self.root)
        self.runs = os.path.join(self.sim.state, "runs")
        self._add_user()
        self._put_tool_in_usr_bin()
        self._bind(self.sim.release, "/etc/os-release")
        self.answer_file = os.path.join(self.root, "answer")
        self.answer(NO)
        self._write_rules()
        self._start_bus()
        self._start_accessibility_bus()
        self._start_polkitd()
        self._check_pkexec()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _bind(self, source, target, kind=None, options=None):
        if kind:
            run("mount", "-t", kind, "-o", options, kind, target)
        else:
            run("mount", "--bind", source, target)
        self.mounts.append(target)

    def _add_user(self):
        """Copies of passwd, group and shadow with the test user added, member
        of sudo (Debian's administrators), bind-mounted over the real ones."""
        taken_uids = {u.pw_uid for u in pwd.getpwall()}
        taken_gids = {g.gr_gid for g in grp.getgrall()}
        self.uid = free_id(taken_uids)
        self.gid = free_id(taken_gids, self.uid)
        self.home = self.path("home")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.uid, self.gid)
        etc = self.path("etc")
        os.mkdir(etc, 0o755)
        with open("/etc/passwd") as f:
            passwd = f.read()
        passwd += f"{USER}:x:{self.uid}:{self.gid}:tovrik test user:{self.home}:/bin/sh\n"
        lines = []
        with open("/etc/group") as f:
            for line in f.read().splitlines():
                fields = line.split(":")
                if fields[0] == "sudo":
                    members = [m for m in fields[3].split(",") if m] + [USER]
                    fields[3] = ",".join(members)
                lines.append(":".join(fields))
        lines.append(f"{USER}:x:{self.gid}:")
        group = "\n".join(lines) + "\n"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_SHA512))
        with open("/etc/shadow") as f:
            shadow = f.read()
        shadow += f"{USER}:{hashed}:19000:0:99999:7:::\n"
        for name, text, mode in (("passwd", passwd, 0o644), ("group", group, 0o644),
                                 ("shadow", shadow, 0o640)):
            target = os.path.join(etc, name)
            with open(target, "w") as f:
                f.write(text)
            os.chmod(target, mode)
            st = os.stat("/etc/" + name)
            os.chown(target, st.st_uid, st.st_gid)
            self._bind(target, "/etc/" + name)

    def _put_tool_in_usr_bin(self):
        """An overlay over /usr/bin adds the tool; the setuid bit of the
        pkexec below still counts there, unlike on a bind mount from a
        nosuid /tmp."""
        # The layer on a tmpfs of its own: overlayfs takes no upper layer on
        # some file systems /tmp may be on (overlayfs itself, in containers).
        layer = self.path("usr-bin-layer")
        os.mkdir(layer, 0o755)
        self._bind(None, layer, "tmpfs", "mode=755")
        upper, work = os.path.join(layer, "upper"), os.path.join(layer, "work")
        os.mkdir(upper, 0o755)
        os.mkdir(work, 0o700)
        tool = os.path.join(upper, "deepin-immutable-writable")
        with open(tool, "w") as f:
            f.write(TOOL_RECORDER.replace("@STATE@", self.sim.state)
                    .replace("@BIN@", self.sim.bin))
        os.chmod(tool, 0o755)
        # The simulated tool's own folders, reached by root only.
        os.chmod(self.sim.root, 0o700)
        self._bind(None, "/usr/bin", "overlay",
                   f"lowerdir=/usr/bin,upperdir={upper},workdir={work}")

    def _write_rules(self):
        rules = self.path("rules")
        os.mkdir(rules, 0o700)
        polkitd = pwd.getpwnam("polkitd")
        os.chown(rules, polkitd.pw_uid, 0)
        text = TEST_RULE.replace("@USER@", USER).replace("@ANSWER@", self.answer_file)
        # The test's rule first, then the example from docs/ for "pass".
        for name, content in (("10-tovrik-test.rules", text),
                              (os.path.basename(EXAMPLE_RULE), open(EXAMPLE_RULE).read())):
            target = os.path.join(rules, name)
            with open(target, "w") as f:
                f.write(content)
            os.chmod(target, 0o644)
        self._bind(rules, "/etc/polkit-1/rules.d")

    def _daemon(self, args, log, env=None):
        with open(self.path(log), "wb") as out:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, env=env,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.daemons.append(proc)
        return proc

    def _start_bus(self):
        # A fresh /run/dbus: neither the machine's socket nor a stale pid file.
        self._bind(None, "/run/dbus", "tmpfs", "mode=755")
        bus = self._daemon(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                           "dbus-daemon.log")
        if not harness.wait_until(lambda: os.path.exists(BUS_SOCKET) or bus.poll() is not None,
                                  10, 0.01) or bus.poll() is not None:
            raise CannotRun("dbus-daemon --system did not start: " + self.log("dbus-daemon.log"))

    def _start_accessibility_bus(self):
        """An accessibility bus that the test user's program and this
        process's AT-SPI client both reach, with the registry on it: the
        window's texts are then read exactly, as a screen reader reads them.
        The registry finds its bus through AT_SPI_BUS_ADDRESS, as the
        program does."""
        folder = self.path("a11y")
        os.mkdir(folder, 0o711)
        socket = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(ACCESSIBILITY_BUS.replace("@SOCKET@", socket))
        self.a11y_address = "unix:path=" + socket
        env = {"PATH": "/usr/bin:/bin", "AT_SPI_BUS_ADDRESS": self.a11y_address,
               "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        bus = self._daemon(["dbus-daemon", f"--config-file={config}", "--nofork",
                            "--nopidfile"], "a11y-bus.log", env)
        if not harness.wait_until(lambda: os.path.exists(socket) or bus.poll() is not None,
                                  10, 0.01) or bus.poll() is not None:
            raise CannotRun("the accessibility bus did not start: " + self.log("a11y-bus.log"))
        os.chmod(socket, 0o777)
        self._daemon([REGISTRY], "registry.log", env)
        waited = subprocess.run(["gdbus", "wait", "--address", self.a11y_address, "--timeout",
                                 "10", "org.a11y.atspi.Registry"],
                                capture_output=True, text=True)
        if waited.returncode != 0:
            raise CannotRun("the AT-SPI registry did not come up: " + waited.stderr
                            + self.log("registry.log"))

    def _start_polkitd(self):
        self.polkitd = self._daemon([POLKITD, "--no-debug"], "polkitd.log")
        waited = subprocess.run(["gdbus", "wait", "--system", "--timeout", "10",
                                 "org.freedesktop.PolicyKit1"],
                                capture_output=True, text=True)
        if waited.returncode != 0 or self.polkitd.poll() is not None:
            raise CannotRun("polkitd did not come up on the private bus: "
                            + waited.stderr + self.log("polkitd.log"))

    def _check_pkexec(self):
        """One allowed pkexec call as the test user: a machine where setuid
        does not work fails here, with pkexec's own words."""
        self.answer(YES)
        done = self.run_as_user([PKEXEC, "/usr/bin/id", "-u"])
        self.answer(NO)
        if done.returncode != 0 or done.stdout.strip() != "0":
            raise CannotRun(f"pkexec as {USER} with an allowing rule gave status "
                            f"{done.returncode}: {done.stderr.strip()}")

    def log(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- using --------------------------------------------------------------
    def answer(self, value):
        """What the test's rule answers from now on."""
        with open(self.answer_file + ".new", "w") as f:
            f.write(value + "\n")
        os.chmod(self.answer_file + ".new", 0o644)
        os.replace(self.answer_file + ".new", self.answer_file)

    def user_env(self, **extra):
        env = {"HOME": self.home, "USER": USER, "LOGNAME": USER, "PATH": USER_PATH,
               "SHELL": "/bin/sh", "LANG": "C.UTF-8", "TERM": "xterm"}
        env.update(extra)
        return env

    def as_user(self, args):
        """The command line that runs args as the test user, with the groups
        the namespace's group file gives it."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups",
                "--"] + list(args)

    def run_as_user(self, args, env=None, timeout=20):
        """Runs args as the test user, without a terminal, and waits. pkexec
        serves no process whose parent is init, as we are here: a shell
        stands between."""
        return subprocess.run(["/bin/sh", "-c", '"$@"; exit $?', "sh"] + self.as_user(args),
                              env=env or self.user_env(), cwd=self.home,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, start_new_session=True)

    def tool_runs(self):
        """Every run of the tool in /usr/bin: dicts of uid, env, argv and the
        command line of what called it."""
        result = []
        if not os.path.isdir(self.runs):
            return result
        for name in sorted(n for n in os.listdir(self.runs) if n.isdigit()):
            d = os.path.join(self.runs, name)

            def read(part):
                with open(os.path.join(d, part), "rb") as f:
                    return f.read().decode()
            env = dict(item.split("=", 1) for item in read("env").split("\0") if item)
            result.append({"uid": int(read("uid")), "env": env,
                           "argv": read("argv").split("\0")[:-1],
                           "caller": read("caller").split("\0")[:-1]})
        return result

    # -- ending -------------------------------------------------------------
    def close(self):
        for proc in reversed(self.daemons):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.daemons = []
        # umount(2) itself: /usr/bin/umount would run from the overlay it
        # is to take away, which keeps that busy.
        libc = ctypes.CDLL(None, use_errno=True)
        for target in reversed(self.mounts):
            if libc.umount2(target.encode(), 0) != 0:
                sys.stderr.write(f"sandbox: cannot unmount {target}: "
                                 f"{os.strerror(ctypes.get_errno())}\n")
        self.mounts = []
        shutil.rmtree(self.root, ignore_errors=True)


def mount_table():
    """This namespace's mounts, as (mount point, file system type)."""
    with open("/proc/self/mountinfo") as f:
        return sorted((line.split()[4], line.split(" - ")[1].split()[0]) for line in f)


def leftovers(mounts_before, root):
    """What is still there of the sandbox once it is closed: processes in
    our pid namespace besides ourselves, mounts, the temporary folder."""
    # Orphans of the namespace come to us, its init: reap those first.
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    left = []
    for pid in (p for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                left.append(f"process {pid}: " + f.read().replace(b"\0", b" ").decode())
        except OSError:
            pass  # ended meanwhile
    left += [f"mount {m}" for m in sorted(set(mount_table()) - set(mounts_before))]
    if os.path.exists(root):
        left.append("folder " + root)
    return left


def enter_namespace(argv):
    """Runs this script again as the init of a new mount and pid namespace
    (with its own /proc), unless it is that init already. Fails with the
    reason when the machine cannot hold the sandbox."""
    if os.getpid() == 1:
        return
    problems = preflight()
    if problems:
        sys.stderr.write("The polkit tests cannot run here:\n" +
                         "".join(f"  - {p}\n" for p in problems) +
                         "A developer who is not root can run every other test "
                         "with: ctest --test-dir build -LE polkit\n")
        sys.exit(1)
    sys.stdout.flush()
    os.execv("/usr/bin/unshare", ["unshare", "--mount", "--pid", "--fork", "--mount-proc",
                                  "--propagation", "private", "--kill-child=SIGTERM",
                                  PYTHON] + argv)
