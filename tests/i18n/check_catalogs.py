"""The catalogs against the program: the template holds exactly the texts
that the sources mark (fresh from xgettext with the build's options), each of
them is in the built program or the desktop entry, and every language's
catalog translates every one of them, with no fuzzy, untranslated, stale or
obsolete entry (msgfmt --check --statistics).

    python3 tests/i18n/check_catalogs.py SOURCE_DIR PROGRAM DESKTOP LANGUAGES SOURCES \
        -- XGETTEXT_OPTIONS...

LANGUAGES and SOURCES are comma-separated.
"""

import ast
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import results  # noqa: E402

SOURCE_DIR = PROGRAM = DESKTOP = None
LANGUAGES = SOURCES = OPTIONS = []
CJK = re.compile("[\u2e80-\u9fff\uff00-\uffef]")
DESKTOP_KEYS = ("Name", "GenericName", "Comment", "Keywords")


def entries(path):
    """{msgid: msgstr} of a .po or .pot; obsolete (#~) entries under the key
    None as a list."""
    found, obsolete = {}, []
    field, current = None, {}

    def flush():
        if "msgid" in current and current["msgid"] != "":
            found[current["msgid"]] = current.get("msgstr", "")
        current.clear()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#~"):
                obsolete.append(line)
                continue
            if line.startswith("msgid "):
                flush()
                field = "msgid"
                current[field] = ast.literal_eval(line[6:])
            elif line.startswith("msgstr "):
                field = "msgstr"
                current[field] = ast.literal_eval(line[7:])
            elif line.startswith('"') and field:
                current[field] += ast.literal_eval(line)
            elif not line.strip():
                field = None
    flush()
    found[None] = obsolete
    return found


def xgettext(language, files, output):
    subprocess.run(["xgettext", *OPTIONS, f"--language={language}", "-o", output, *files],
                   cwd=SOURCE_DIR, check=True)


class Catalogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        code = os.path.join(cls.tmp.name, "code.pot")
        desktop = os.path.join(cls.tmp.name, "desktop.pot")
        xgettext("C++", SOURCES, code)
        xgettext("Desktop", ["data/tovrik-control.desktop.in"], desktop)
        cls.code = set(entries(code)) - {None}
        cls.desktop = set(entries(desktop)) - {None}
        cls.pot = entries(os.path.join(SOURCE_DIR, "po", "tovrik-control.pot"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_template_is_what_the_program_uses(self):
        self.assertEqual(set(self.pot) - {None}, self.code | self.desktop,
                         "po/tovrik-control.pot is stale: cmake --build BUILD --target update-pot")
        with open(PROGRAM, "rb") as f:
            program = f.read()
        for msgid in self.code:
            self.assertTrue(msgid.encode() in program, f"the program does not hold {msgid!r}")
        with open(os.path.join(SOURCE_DIR, "data/tovrik-control.desktop.in"),
                  encoding="utf-8") as f:
            template = f.read()
        for msgid in self.desktop:
            self.assertIn("=" + msgid + "\n", template)

    def test_every_catalog_translates_every_text(self):
        wanted = set(self.pot) - {None}
        for lang in LANGUAGES:
            with self.subTest(lang=lang):
                po = os.path.join(SOURCE_DIR, "po", lang + ".po")
                stats = subprocess.run(["msgfmt", "--check", "--statistics", "-o", os.devnull, po],
                                       capture_output=True, text=True)
                self.assertEqual(stats.returncode, 0, stats.stderr)
                self.assertEqual(stats.stderr.strip(), f"{len(wanted)} translated messages.")
                catalog = entries(po)
                self.assertEqual(catalog[None], [], "obsolete entries")
                self.assertEqual(set(catalog) - {None}, wanted, "stale or missing entries")
                if lang == "zh":
                    # The Simplified Chinese texts are the msgids, byte for byte.
                    for msgid in wanted:
                        if CJK.search(msgid):
                            self.assertEqual(catalog[msgid], msgid)

    def test_desktop_entry_speaks_every_language(self):
        with open(DESKTOP, encoding="utf-8") as f:
            keys = {line.split("=", 1)[0] for line in f if "=" in line}
        for lang in LANGUAGES:
            for key in DESKTOP_KEYS:
                self.assertIn(f"{key}[{lang}]", keys)


if __name__ == "__main__":
    args = sys.argv[1:]
    split = args.index("--")
    SOURCE_DIR, PROGRAM, DESKTOP, languages, sources = args[:split]
    OPTIONS = args[split + 1:]
    LANGUAGES = languages.split(",")
    SOURCES = sources.split(",")
    sys.exit(0 if results.main([sys.argv[0]]) else 1)
