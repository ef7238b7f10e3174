"""The real tovrik-control in a Wayland session: Debian's sway, headless, with
XWayland, the program started as in such a session (XDG_SESSION_TYPE=wayland,
WAYLAND_DISPLAY and XWayland's DISPLAY set), once with each GLFW: Debian's
3.3.8 (X11 only) and 3.4 (X11 and Wayland, which picks Wayland there unless
asked for X11). sway refuses to run as root: it and the program run as an
unprivileged user, the switch as root through the setuid pkexec stand-in.

    /usr/bin/python3 tests/e2e/test_wayland.py BINARY [unittest arguments]

TOVRIK_E2E_GLFW34 names the directory of a GLFW 3.4 libglfw.so.3 (the
deepin25 build's); without one there the 3.4 cases are skipped (a full run
fails them instead: results.unavailable).
TOVRIK_E2E_PKEXEC is the setuid pkexec stand-in (tovrik-e2e-pkexec).
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import results  # noqa: E402
from harness import WindowUnderTest, wait_until  # noqa: E402
from harness.expected import CHANGED_OFF, ENABLE_CHAIN, START_ON, STATUS_TEXTS  # noqa: E402

NOBODY = (65534, 65534)
DROP = ["setpriv", f"--reuid={NOBODY[0]}", f"--regid={NOBODY[1]}", "--clear-groups", "--"]


def debian_glfw():
    """The directory of the system's libglfw.so.3 for this machine's
    architecture (Debian's 3.3.8), or None."""
    arch = "/" + (sysconfig.get_config_var("MULTIARCH") or "") + "/"
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("libglfw.so.3 ") and "=>" in line:
            path = line.split("=>")[1].strip()
            if arch in os.path.realpath(path) or arch in path:
                return os.path.dirname(path)
    return None


def glfw_dir(test, name):
    """The directory of this GLFW's libglfw.so.3; a case without it is
    skipped with the reason (failed in a full run)."""
    if name == "GLFW 3.3.8":
        found = debian_glfw()
        if found is None:
            results.unavailable(test, "no libglfw.so.3 of Debian's libglfw3 for "
                                f"{sysconfig.get_config_var('MULTIARCH')} in ldconfig's cache")
        return found
    found = os.environ.get("TOVRIK_E2E_GLFW34")
    if not found or not os.path.exists(os.path.join(found, "libglfw.so.3")):
        results.unavailable(test, f"no GLFW 3.4: TOVRIK_E2E_GLFW34 ({found}) holds no "
                            "libglfw.so.3; scripts/check-deepin25 --build makes it")
    return found


def loaded_glfw(pid):
    """The real path of the libglfw that the process has mapped."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            path = line.split()[-1]
            if "/libglfw.so" in path:
                return os.path.realpath(path)
    return None


class Sway:
    """A headless sway of the unprivileged user's, with or without XWayland.
    `env` is what a program of the session gets; `display` its XWayland
    display (None without XWayland)."""

    def __init__(self, xwayland=True):
        self.root = tempfile.mkdtemp(prefix="tovrik-sway-")
        os.chmod(self.root, 0o755)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, *NOBODY)
        ready = os.path.join(self.runtime, "ready")
        config = os.path.join(self.root, "config")
        with open(config, "w") as f:
            # Windows float at their own size, as on a desktop. Once its
            # XWayland is up, sway runs the exec, which names the displays;
            # root (the harness) may then connect to that XWayland too.
            f.write("xwayland force\n" if xwayland else "xwayland disable\n")
            f.write("for_window [shell=\"xwayland\"] floating enable\n")
            f.write("exec sh -c '%s echo \"$WAYLAND_DISPLAY $DISPLAY\" >%s.tmp && mv %s.tmp %s'\n"
                    % ("xhost +si:localuser:root >/dev/null &&" if xwayland else "",
                       ready, ready, ready))
        os.chmod(config, 0o644)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime,
               "XDG_RUNTIME_DIR": self.runtime, "WLR_BACKENDS": "headless",
               "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log = open(os.path.join(self.root, "sway.log"), "wb")
        self.proc = subprocess.Popen(DROP + ["sway", "-c", config], env=env,
                                     stdout=self.log, stderr=self.log, cwd=self.runtime,
                                     start_new_session=True, preexec_fn=harness._die_with_harness)
        try:
            if not wait_until(lambda: os.path.exists(ready) or self.proc.poll() is not None, 20):
                raise RuntimeError("sway never started: " + self.log_text())
            if self.proc.poll() is not None:
                raise RuntimeError("sway ended: " + self.log_text())
            with open(ready) as f:
                names = f.read().split()
            self.wayland = names[0]
            self.display = names[1] if len(names) > 1 else None
            self.name = self.display
            socks = [n for n in os.listdir(self.runtime) if n.startswith("sway-ipc.")]
            self.ipc = os.path.join(self.runtime, socks[0])
        except BaseException:
            self.stop()
            raise
        self.env = {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": self.wayland,
                    "XDG_RUNTIME_DIR": self.runtime}

    def log_text(self):
        with open(os.path.join(self.root, "sway.log"), "rb") as f:
            return f.read().decode(errors="replace")[-2000:]

    def views(self):
        """Every window sway manages, as its tree's nodes."""
        out = subprocess.run(["swaymsg", "-s", self.ipc, "-t", "get_tree", "-r"],
                             capture_output=True, text=True, check=True).stdout
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(out))
        return found

    def stop(self):
        harness.terminate(self.proc, 3)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def readable_copy(sway, glfw_dir):
    """`glfw_dir` as the unprivileged user can read it: a build tree may lie
    in a folder of root's alone (a clone in a mktemp -d folder), where the
    loader, as that user, would quietly take the system's GLFW instead."""
    if glfw_dir.startswith("/usr/"):
        return glfw_dir
    copy = os.path.join(sway.root, "glfw-" + os.path.basename(
        os.path.realpath(os.path.join(glfw_dir, "libglfw.so.3"))))
    if not os.path.isdir(copy):
        os.mkdir(copy)
        os.chmod(copy, 0o755)
        for name in os.listdir(glfw_dir):
            if name.startswith("libglfw.so"):
                shutil.copy2(os.path.join(glfw_dir, name), copy, follow_symlinks=False)
    return copy


def start(test, sway, glfw_dir, screen=None):
    """The program started in the session as its user, on its XWayland if
    it has one (read there through `screen`); the window under test, not
    yet looked for."""
    desktop = harness.Display(sway if sway.display else None, screen)
    env = dict(sway.env, LD_LIBRARY_PATH=readable_copy(sway, glfw_dir))
    return WindowUnderTest(test, desktop=desktop, user=NOBODY, bus=None, env=env, wait=False)


class EachGlfw:
    """The class's run_with, once with each GLFW."""

    def test_glfw_3_3_8(self):
        self.run_with(glfw_dir(self, "GLFW 3.3.8"))

    def test_glfw_3_4(self):
        self.run_with(glfw_dir(self, "GLFW 3.4"))


class ThroughXWayland(EachGlfw, unittest.TestCase):
    """The window as an XWayland client: it shows the state, switches and
    closes with exit status 0. One sway for the cases, one after the other."""

    @classmethod
    def setUpClass(cls):
        cls.sway = Sway()
        cls.addClassCleanup(cls.sway.stop)
        cls.screen = harness.Screen(cls.sway)
        cls.addClassCleanup(cls.screen.close)

    def run_with(self, directory):
        sway = self.sway
        w = start(self, sway, directory, self.screen)
        sim, program = w.sim, w.program
        win = w.wait_window(settle=False)
        self.assertEqual(os.path.basename(loaded_glfw(program.proc.pid)),
                         os.path.basename(
                             os.path.realpath(os.path.join(directory, "libglfw.so.3"))))
        # sway manages it as an XWayland client, that window.

        def views():
            return [(v.get("shell"), v.get("window")) for v in sway.views()
                    if v.get("pid") == program.proc.pid]
        wait_until(views, 5)
        self.assertEqual(views(), [("xwayland", win.id)], f"sway's views: {sway.views()}")
        img = w.settle(30)
        w.assert_reads(img, 0, STATUS_TEXTS, START_ON, "state line")
        # A tap on the first button switches.
        w.click_button(0)
        self.assertTrue(wait_until(lambda: len(sim.calls()) >= 2, 10), "no chain ran")
        self.assertEqual([c[2] for c in sim.calls()[1:]], [ENABLE_CHAIN])
        self.assertTrue(wait_until(lambda: sim.writable() == "true", 10),
                        "the switch did not run")
        # Once the chain has ended and the spinner is gone.
        img = w.screen.settled(win, 15)
        self.assertIsNotNone(img, "the window never settled after the switch")
        w.assert_reads(img, 0, STATUS_TEXTS, CHANGED_OFF, "state line")
        w.ask_to_close()
        self.assertEqual(program.wait(10), 0, "stderr: " + program.stderr())
        self.assertEqual(program.stderr(), "")


class OnlyWayland(EachGlfw, unittest.TestCase):
    """No X server at all: one clear line, an exit status, no signal."""

    @classmethod
    def setUpClass(cls):
        cls.sway = Sway(xwayland=False)
        cls.addClassCleanup(cls.sway.stop)

    def run_with(self, directory):
        w = start(self, self.sway, directory)
        sim, program = w.sim, w.program
        rc = program.wait(20)
        self.assertIsNotNone(rc, "still running without an X server")
        self.assertGreater(rc, 0, f"exit status {rc} (negative: killed by a signal)")
        err = [line for line in program.stderr().splitlines() if line.strip()]
        self.assertEqual(len(err), 1, f"stderr: {err}")
        self.assertTrue(err[0].startswith("tovrik-control: ") and "display" in err[0],
                        f"stderr: {err}")
        self.assertEqual(os.listdir(program.cwd), [], "a core dump or other file left")
        self.assertEqual(sim.calls(), [], "ran pkexec without a window to show")


if __name__ == "__main__":
    harness.main()
