"""The simulated deepin: the fake pkexec and deepin-immutable-writable first
on PATH, their state and journal, and the release file that the program sees
(bind-mounted over /etc/os-release by Program)."""

import os
import shutil
import tempfile

# tests/e2e, where the fakes are.
E2E = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def release_text(version):
    """A deepin-like release file; version None leaves out VERSION_ID."""
    lines = ['PRETTY_NAME="Deepin 25"', 'NAME="Deepin"']
    if version is not None:
        lines.append(f'VERSION_ID="{version}"')
    lines += ['VERSION="25"', 'VERSION_CODENAME=crimson', 'ID=deepin',
              'HOME_URL="https://www.deepin.org/"']
    return "\n".join(lines) + "\n"


class SimulatedDeepin:
    """A temporary tree: bin/ with the two fakes, state/ with their state,
    os-release with the release file that the program will see."""

    def __init__(self, writable="false", version="25", release=None, parent=None,
                 setuid_pkexec=None):
        self.root = tempfile.mkdtemp(prefix="tovrik-e2e-", dir=parent)
        self.bin = os.path.join(self.root, "bin")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.bin)
        os.mkdir(self.state)
        for name in ("pkexec", "deepin-immutable-writable"):
            shutil.copy(os.path.join(E2E, "fakes", name), self.bin)
        if setuid_pkexec is not None:
            # The compiled stand-in, setuid root, for a program run as
            # another user; it and the tool are reached through PATH.
            pkexec = os.path.join(self.bin, "pkexec")
            shutil.copy(setuid_pkexec, pkexec)
            os.chown(pkexec, 0, 0)
            os.chmod(pkexec, 0o4755)
            os.chmod(self.root, 0o755)
            os.chmod(self.bin, 0o755)
        self.set_writable(writable)
        self.release = os.path.join(self.root, "os-release")
        text = release if release is not None else release_text(version)
        with open(self.release, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def _flag(self, name, content):
        path = os.path.join(self.state, name)
        if content is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb" if isinstance(content, bytes) else "w") as f:
                f.write(content)

    def _lines(self, name):
        """The lines of a state file the fakes append to; none before the
        first."""
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def set_writable(self, value):
        self._flag("writable", value + "\n")

    def writable(self):
        with open(os.path.join(self.state, "writable")) as f:
            return f.read().strip()

    def report(self, value):
        """Makes the status report carry this value (str, or bytes written as
        they are) whatever the mode."""
        self._flag("report", value)

    def old_report(self, on=True):
        """Makes `status` print the older, invented report shape (a banner,
        then a `Status {` block) instead of deepin 25's."""
        self._flag("old-report", "" if on else None)

    def refuse(self, on=True):
        """pkexec answers 126, as for a dismissed dialog (dismiss's older name)."""
        self._flag("refuse", "" if on else None)

    def dismiss(self, on=True):
        """pkexec answers 126, the dialog dismissed; nothing runs."""
        self._flag("dismiss", "" if on else None)

    def deny(self, on=True):
        """pkexec answers 127, not authorized; nothing runs."""
        self._flag("deny", "" if on else None)

    def chatter(self, size):
        """Makes pkexec write `size` bytes of warnings to its stderr first
        (None: nothing)."""
        self._flag("chatter", None if size is None else str(size))

    def delay(self, seconds):
        self._flag("sleep", None if seconds is None else str(seconds))

    def hold(self, on=True):
        """Each pkexec, after its delay, waits until the hold is released:
        an authentication that lasts while the test acts, however slowly a
        loaded machine lets it."""
        self._flag("hold", "" if on else None)

    def work(self, seconds):
        """Makes each switch take this long, printing before and after."""
        self._flag("work", None if seconds is None else str(seconds))

    def linger(self, seconds, subcommands=("enable", "disable")):
        """Makes these subcommands, done, leave a helper behind that keeps
        their stdout open for this long (None: no more helpers)."""
        for name in subcommands:
            self._flag("linger-" + name, None if seconds is None else str(seconds))

    def helpers(self):
        """{pid: whether it ended} of every helper left behind so far."""
        found = {}
        for line in self._lines("helpers"):
            pid, what = line.split()
            found[int(pid)] = what == "ended"
        return found

    def pkexecs(self):
        """Pids of this system's pkexec that still run as pkexec (waiting,
        or answering): the setuid stand-in by its executable, the script by
        its command line; one that became the tool or ended is not."""
        path = os.path.join(self.bin, "pkexec")
        exe = os.path.realpath(path)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/exe") == exe:
                    found.append(int(pid))
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                if path.encode() in args[:2]:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def journal(self):
        """The tool's "start ARGS" and "end ARGS" lines, in order."""
        return self._lines("journal")

    def fail(self, subcommand, on=True):
        self._flag("fail-" + subcommand, "" if on else None)

    def answers(self):
        """pkexec's answers ("granted", "dismissed", "denied"), in order."""
        return self._lines("answers")

    def calls(self):
        """Every argument vector pkexec received, in order."""
        directory = os.path.join(self.state, "calls")
        if not os.path.isdir(directory):
            return []
        result = []
        for name in sorted((n for n in os.listdir(directory) if n.isdigit()), key=int):
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read()
            result.append([a.decode() for a in data.split(b"\0")[:-1]])
        return result
