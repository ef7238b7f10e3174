"""The program under test: the real tovrik-control started under a simulated
deepin (its release file bind-mounted in a private mount namespace) on a
given X server, with its standard output and error kept in files."""

import os
import subprocess

from .processes import _die_with_harness, kill_group


class Launched:
    """A started process (`proc`) whose standard output and error are kept
    in the files `out_path` and `err_path`."""

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")


class Program(Launched):
    """The real tovrik-control, started under a simulated deepin on an Xvfb,
    with its standard output and error kept in files."""

    def __init__(self, binary, xvfb, sim, env=None, args=(), user=None, terminal=None,
                 launcher=(), tag=""):
        """`launcher`: a command that runs the rest (as root, before `user`
        is taken on); `user`: (uid, gid) to run as instead of ours; `terminal`: the
        slave side of a pseudo-terminal, made the program's controlling
        terminal and stdin, as when started from a shell; `tag`: a suffix
        for the names of its output files, for a start beside another one."""
        self.sim = sim
        # An empty working directory, to see that the program leaves nothing.
        self.cwd = os.path.join(sim.root, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.out_path = os.path.join(sim.root, "stdout" + tag)
        self.err_path = os.path.join(sim.root, "stderr" + tag)
        environment = dict(os.environ)
        # The program's language is the test's to choose, never the runner's:
        # without one it shows its untranslated texts.
        for name in [n for n in environment
                     if n in ("LANG", "LANGUAGE", "LOCPATH") or n.startswith("LC_")]:
            del environment[name]
        environment["PATH"] = sim.bin + os.pathsep + environment.get("PATH", "")
        if xvfb is None:
            environment.pop("DISPLAY", None)
            environment.pop("WAYLAND_DISPLAY", None)
        else:
            environment["DISPLAY"] = xvfb.name
        environment.pop("XAUTHORITY", None)
        # No session bus of the machine's: a test that wants one (and with it
        # the accessibility bus) passes a SessionBus's environment.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            environment.pop(name, None)
        environment.update(env or {})
        # The mount needs root; the program then runs as the user, with the
        # same pid, so that the harness signals the program itself.
        drop = [] if user is None else [
            "setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", "--"]

        def child_setup():
            _die_with_harness()
            if terminal is not None:
                import fcntl
                import termios
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # Not root: a user namespace allows the bind mount as well.
            userns = [] if os.geteuid() == 0 else ["-r"]
            self.proc = subprocess.Popen(
                ["unshare"] + userns + ["-m", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1" /etc/os-release && b=$2 && shift 2 && exec "$b" "$@"',
                 "sh", sim.release] + list(launcher) + drop + [binary] + list(args),
                env=environment, stdin=subprocess.DEVNULL if terminal is None else terminal,
                stdout=out, stderr=err, cwd=self.cwd, start_new_session=True,
                preexec_fn=child_setup)

    def stop(self):
        # The program leads a session of its own: end it and whatever fake it
        # may still be running.
        kill_group(self.proc)
