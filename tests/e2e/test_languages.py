"""The real tovrik-control in the user's language: started in real locales
(compiled by localedef into a directory of the test build, given as LOCPATH),
its texts read exactly through AT-SPI before and after a switch and after a
failed one, its standard output read byte for byte. A translated text must be
the compiled catalog's own string (read with Python's gettext) for the
language the locale names.

    /usr/bin/python3 tests/e2e/test_languages.py BINARY LOCPATH [unittest arguments]

Set TOVRIK_E2E_SHOTS=DIR to also save one screenshot per language there.
"""

import gettext
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import results  # noqa: E402
from harness import wait_until  # noqa: E402
from harness.expected import (CHANGED_OFF, FAILURE_LINE, FAILURE_PREFIX, NOTICE,  # noqa: E402
                              START_ON, TITLE, TURN_OFF, TURN_ON, USAGE, VERSION_25,
                              VERSION_PREFIX)

BINARY = None
LOCPATH = None

# The texts as specified, byte for byte, in the order they are read: title,
# state line, version line, both buttons, the state line after the switch,
# the notice, the failure line.
SPECIFIED = [TITLE, START_ON, VERSION_25, TURN_OFF, TURN_ON, CHANGED_OFF, NOTICE, FAILURE_LINE]
FAILURE_ON_STDOUT = FAILURE_LINE + "\n"
# What goes after a translated prefix, untranslated: the version and the
# failure's reason.
VERSION_ID, REASON = VERSION_25[len(VERSION_PREFIX):], FAILURE_LINE[len(FAILURE_PREFIX):]
# Every Chinese text the window shows, and the prefixes (of the version
# line and the failure line) that a catalog translates.
PREFIXED = {VERSION_25: (VERSION_PREFIX, VERSION_ID), FAILURE_LINE: (FAILURE_PREFIX, REASON)}


def catalog(language):
    """The compiled catalog that the build put beside the program, read
    with Python's own gettext."""
    path = os.path.join(os.path.dirname(BINARY), "locale", language, "LC_MESSAGES",
                        "tovrik-control.mo")
    with open(path, "rb") as f:
        return gettext.GNUTranslations(f)


def translated(test, texts, language):
    """Each specified text through `language`'s catalog, which must hold
    it: a missing entry would pass the msgid itself."""
    messages = catalog(language)._catalog

    def look_up(msgid):
        test.assertIn(msgid, messages, f"{language}'s catalog lacks {msgid!r}")
        return messages[msgid]
    result = []
    for text in texts:
        if text in PREFIXED:
            prefix, rest = PREFIXED[text]
            result.append(look_up(prefix) + rest)
        else:
            result.append(look_up(text))
    return result, look_up


def in_catalog(language):
    """The window's texts and the --help text are the catalog's own."""
    def check(test, texts, help_text):
        expected, look_up = translated(test, SPECIFIED, language)
        # A catalog that changed nothing would not tell its language from
        # the specified texts.
        test.assertNotEqual(expected, SPECIFIED, f"{language}'s catalog translates nothing")
        test.assertEqual(texts, expected)
        test.assertEqual(help_text, look_up(specified_help()))
    return check


def specified(test, texts, help_text):
    test.assertEqual(texts, SPECIFIED)
    test.assertEqual(help_text, specified_help())
    test.assertTrue(help_text.startswith(USAGE), help_text)


def simplified(test, texts, help_text):
    test.assertEqual(texts, SPECIFIED)
    # The Simplified catalog's own texts are the msgids themselves.
    test.assertEqual(translated(test, SPECIFIED, "zh")[0], SPECIFIED)
    test.assertEqual(help_text, translated(test, [specified_help()], "zh")[0][0])
    test.assertTrue(help_text.startswith("用法：tovrik-control"), help_text)


_specified_help = []


def specified_help():
    """--help in the C locale: the msgid of the help text."""
    if not _specified_help:
        _specified_help.append(help_in({"LC_ALL": "C"}))
    return _specified_help[0]


def help_in(env):
    environment = {"PATH": os.environ["PATH"], "LOCPATH": LOCPATH, **env}
    out = subprocess.run([BINARY, "--help"], env=environment, capture_output=True, check=True)
    return out.stdout.decode()


class Languages:
    """One start per locale: what the window says, where it says it, and
    what goes to standard output."""

    # name, the locale's environment, what its texts must be, screenshot
    CASES = []

    def test_texts(self):
        for name, env, check, shot in self.CASES:
            with self.subTest(locale=name):
                texts, stdout = self.run_in(env, shot)
                check(self, texts, help_in(env))
                self.assertEqual(stdout, FAILURE_ON_STDOUT, "stdout")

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
        ("en_US.UTF-8", {"LANG": "en_US.UTF-8"}, in_catalog("en"), "window-en.png"),
        # No catalog: English, not Chinese.
        ("de_DE.UTF-8", {"LANG": "de_DE.UTF-8"}, in_catalog("en"), None),
        ("zh_TW.UTF-8", {"LANG": "zh_TW.UTF-8"}, in_catalog("zh_TW"), "window-zh_TW.png"),
        ("zh_HK", {"LANG": "C.UTF-8", "LANGUAGE": "zh_HK"}, in_catalog("zh_HK"),
         "window-zh_HK.png"),
    ]


class Order(Languages, unittest.TestCase):
    """Which of the user's settings names the language, as gettext orders
    them: LANGUAGE's list, first to last, unless the messages locale is C;
    then LC_ALL, LC_MESSAGES, LANG; LC_CTYPE has no say."""
    CASES = [
        ("LANGUAGE zh_TW:en over LANG", {"LANG": "en_US.UTF-8", "LANGUAGE": "zh_TW:en"},
         in_catalog("zh_TW"), None),
        ("LANGUAGE's first language with a catalog",
         {"LANG": "zh_TW.UTF-8", "LANGUAGE": "fr:en:zh_TW"}, in_catalog("en"), None),
        ("LANGUAGE ignored in the C locale", {"LC_ALL": "C", "LANGUAGE": "zh_TW:en"},
         specified, None),
        ("LC_ALL over LC_MESSAGES and LANG",
         {"LANG": "zh_TW.UTF-8", "LC_MESSAGES": "zh_CN.UTF-8", "LC_ALL": "en_US.UTF-8"},
         in_catalog("en"), None),
        ("LC_MESSAGES over LANG", {"LANG": "en_US.UTF-8", "LC_MESSAGES": "zh_TW.UTF-8"},
         in_catalog("zh_TW"), None),
        ("LC_CTYPE names no language", {"LANG": "C.UTF-8", "LC_CTYPE": "zh_TW.UTF-8"},
         specified, None),
    ]


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    BINARY = os.path.abspath(sys.argv.pop(1))
    LOCPATH = os.path.abspath(sys.argv.pop(1))
    sys.exit(0 if results.main() else 1)
