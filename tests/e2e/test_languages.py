"""The real tovrik-control in the user's language: started in real locales
(compiled by localedef into a directory of the test build, given as LOCPATH),
its texts read exactly through AT-SPI before and after a switch and after a
failed one, its standard output read byte for byte.

    /usr/bin/python3 tests/e2e/test_languages.py BINARY LOCPATH [unittest arguments]

Set TOVRIK_E2E_SHOTS=DIR to also save one screenshot per language there.
"""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import results  # noqa: E402
from harness import wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, FAILURE_LINE, NOTICE, START_ON, TITLE,  # noqa: E402
                              TURN_OFF, TURN_ON, USAGE, VERSION_25)

BINARY = None
LOCPATH = None

# The texts as specified, byte for byte, in the order they are read: title,
# state line, version line, both buttons, the state line after the switch,
# the notice, the failure line.
SPECIFIED = [TITLE, START_ON, VERSION_25, TURN_OFF, TURN_ON, CHANGED_OFF, NOTICE, FAILURE_LINE]
FAILURE_ON_STDOUT = FAILURE_LINE + "\n"
CJK = re.compile("[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]")
# The Simplified forms of the texts' characters that Traditional Chinese
# writes otherwise; none may show in a Traditional text.
SIMPLIFIED_ONLY = set("状态统键关闭开启检测变请执败无显过员运时详数动")


def specified(test, texts, help_text):
    test.assertEqual(texts, SPECIFIED)
    test.assertTrue(help_text.startswith(USAGE), help_text)


def simplified(test, texts, help_text):
    test.assertEqual(texts, SPECIFIED)
    test.assertTrue(help_text.startswith("用法：tovrik-control"), help_text)


def no_cjk(test, texts, help_text):
    test.assertTrue(help_text.startswith(USAGE), help_text)
    for text in texts:
        test.assertTrue(text.strip(), f"an empty text in {texts}")
        test.assertIsNone(CJK.search(text), f"CJK in {text!r}")
    test.assertTrue(texts[2].endswith(" 25"), texts[2])
    test.assertTrue(texts[7].endswith(" exit status 1"), texts[7])


def traditional(region_words):
    def check(test, texts, help_text):
        for text in texts + [help_text]:
            test.assertIsNotNone(CJK.search(text), f"no Chinese in {text!r}")
            test.assertFalse(SIMPLIFIED_ONLY & set(text), f"Simplified forms in {text!r}")
        test.assertTrue(texts[2].endswith("25"), texts[2])
        test.assertTrue(texts[7].endswith("exit status 1"), texts[7])
        for word in region_words:
            test.assertIn(word, "".join(texts))
    return check


class Languages:
    """One start per locale: what the window says, where it says it, and
    what goes to standard output."""

    # name, the locale's environment, what its texts must be, screenshot
    CASES = []

    def test_texts(self):
        for name, env, check, shot in self.CASES:
            with self.subTest(locale=name):
                texts, stdout = self.run_in(env, shot)
                check(self, texts, self.help_in(env))
                self.assertEqual(stdout, FAILURE_ON_STDOUT, "stdout")

    def help_in(self, env):
        environment = {"PATH": os.environ["PATH"], "LOCPATH": LOCPATH, **env}
        out = subprocess.run([BINARY, "--help"], env=environment, capture_output=True,
                             check=True)
        return out.stdout.decode()

    def run_in(self, env, shot):
        bus, client = harness.accessibility()
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        sim = harness.SimulatedDeepin("false", "25")
        self.addCleanup(sim.cleanup)
        screen = harness.Screen(xvfb)
        self.addCleanup(screen.close)
        screen.park_pointer()
        program = harness.Program(BINARY, xvfb, sim, env=dict(bus.env, LOCPATH=LOCPATH, **env))
        self.addCleanup(program.stop)

        def mapped():
            if program.proc.poll() is not None:
                raise AssertionError(f"program ended with {program.proc.returncode}: "
                                     + program.stderr())
            for w in screen.root.query_tree().children:
                try:
                    if w.get_attributes().map_state == harness.X.IsViewable:
                        return w
                except harness.XError:
                    continue
            return None
        win = wait_until(mapped, 20, 0.1)
        self.assertIsNotNone(win, "no window")
        app = client.application(program.proc)
        self.assertIsNotNone(app, "the program never showed up on the accessibility bus")
        frame, elements = client.elements(app)
        title = frame.get_name()
        self.assertEqual(screen.title_of(win), title, "the frame is not the window's title")
        # Longer texts than the specified ones still leave the window at its
        # size until one needs more.
        self.assertIsNotNone(screen.settled(win), "the window never settled")
        self.assertEqual(screen.geometry(win)[2:], (450, 450))
        texts = [title, client.text(elements[0]), client.text(elements[1]),
                 elements[2].get_name(), elements[3].get_name()]

        notice = elements[4]
        client.Atspi.Action.do_action(elements[2], 0)
        self.assertIsNotNone(wait_until(lambda: "showing" in client.states(notice), 10),
                             "no notice after the switch")
        texts += [client.text(elements[0]), client.text(notice)]
        # The notice at its size of 30 fits: the window grew for it.
        img = wait_until(lambda: (lambda i: i if i.has_red() else None)(screen.grab(win)), 5)
        self.assertIsNotNone(img, "the notice is not drawn")
        x0, _, x1, _ = img.red_box()
        self.assertGreater(x0, 0, "the notice starts outside the window")
        self.assertLess(x1, img.width - 4, "the notice does not fit the window")
        if shot and os.environ.get("TOVRIK_E2E_SHOTS"):
            directory = os.environ["TOVRIK_E2E_SHOTS"]
            os.makedirs(directory, exist_ok=True)
            img.save_png(os.path.join(directory, shot))

        # A failing chain shows its failure line in the notice.
        sim.fail("enable")
        before = texts[-1]
        client.Atspi.Action.do_action(elements[2], 0)
        self.assertTrue(wait_until(lambda: client.text(notice) != before, 10),
                        "no failure line")
        texts.append(client.text(notice))
        screen.delete_window(win)
        self.assertEqual(program.wait(10), 0, program.stderr())
        return texts, program.stdout()


class Specified(Languages, unittest.TestCase):
    CASES = [
        ("C", {"LC_ALL": "C"}, specified, None),
        ("C.UTF-8", {"LANG": "C.UTF-8"}, specified, None),
        ("zh_CN.UTF-8", {"LANG": "zh_CN.UTF-8"}, simplified, "window-zh_CN.png"),
        # gettext's fallback from a region to its language's catalog.
        ("zh_SG", {"LANG": "C.UTF-8", "LANGUAGE": "zh_SG"}, simplified, None),
    ]


class Translated(Languages, unittest.TestCase):
    CASES = [
        ("en_US.UTF-8", {"LANG": "en_US.UTF-8"}, no_cjk, "window-en.png"),
        # No catalog: English, not Chinese.
        ("de_DE.UTF-8", {"LANG": "de_DE.UTF-8"}, no_cjk, None),
        ("zh_TW.UTF-8", {"LANG": "zh_TW.UTF-8"}, traditional(["開機"]), "window-zh_TW.png"),
        ("zh_HK", {"LANG": "C.UTF-8", "LANGUAGE": "zh_HK"}, traditional(["啟動"]),
         "window-zh_HK.png"),
    ]


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    LOCPATH = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
