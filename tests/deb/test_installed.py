"""The installed package, started the way the launcher starts it: the desktop
entry's Exec looked up on PATH, on a private Xvfb under a simulated deepin.

    /usr/bin/python3 tests/deb/test_installed.py [PREFIX]

PREFIX is where the package put its files (default /usr).
"""

import configparser
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import results  # noqa: E402
import harness  # noqa: E402
from harness.expected import CHANGED_OFF, START_ON, VERSION_25  # noqa: E402

PREFIX = "/usr"


def desktop_entry():
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    path = os.path.join(PREFIX, "share/applications/tovrik-control.desktop")
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


class Installed(unittest.TestCase):
    def test_launcher_entry_starts_the_window(self):
        entry = desktop_entry()
        command = entry["Exec"].split()
        self.assertEqual(len(command), 1, f"Exec takes arguments: {entry['Exec']}")
        binary = shutil.which(command[0], path=os.path.join(PREFIX, "bin"))
        self.assertIsNotNone(binary, f"{command[0]} is not in {PREFIX}/bin")
        icon = os.path.join(PREFIX, "share/icons/hicolor/scalable/apps",
                            entry["Icon"] + ".svg")
        self.assertTrue(os.path.isfile(icon), f"no icon {icon}")

        w = harness.WindowUnderTest(self, binary=binary)
        # Read back through OCR: the package's font dependency draws the texts.
        w.assert_status(START_ON)
        w.assert_version(VERSION_25)
        w.assert_button_texts(w.grab())
        # The dock matches the window to this entry by its class.
        self.assertEqual(w.win.get_wm_class()[1], entry["StartupWMClass"])
        w.click_button(0)
        w.wait_status(CHANGED_OFF)
        self.assertEqual(w.close(), 0, w.program.stderr())

    def test_installed_catalogs_are_found(self):
        # The program finds the package's catalogs from its own path; the
        # C.UTF-8 locale is always there, LANGUAGE picks the catalog.
        binary = os.path.join(PREFIX, "bin", "tovrik-control")
        out = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True,
                             env={"LANG": "C.UTF-8", "LANGUAGE": "zh_TW"})
        # Traditional, not the Simplified that gettext would fall back to.
        self.assertIn("顯示deepin的Tovrik系統", out.stdout)


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PREFIX = sys.argv.pop(1)
    sys.exit(0 if results.main() else 1)
