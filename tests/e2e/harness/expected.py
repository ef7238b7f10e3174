"""What the tests expect of the program, each fact once: the window's texts,
the command chains it runs through pkexec, the start-up query, the lines
it prints, and the simulated tool's journal of a chain's steps. The texts,
chains and colours come from tests/expected/texts.json, which the C++
tests read too."""

import json
import os

# The one source of these facts, which the C++ tests read too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "expected",
                       "texts.json"), encoding="utf-8") as _f:
    _TEXTS = json.load(_f)

TITLE = _TEXTS["title"]
USAGE = _TEXTS["usage"]

# -- the window's lines ------------------------------------------------------
# The state line after the start-up query: the Tovrik system on (the tool
# reports "false"), off ("true"), or anything else,
START_ON = _TEXTS["start_on"]
START_OFF = _TEXTS["start_off"]
START_UNKNOWN = _TEXTS["start_unknown"]
# and after a chain that changed it, on and off (other values are shown as
# they are, after CHANGED_PREFIX).
CHANGED_PREFIX = _TEXTS["changed_prefix"]
CHANGED_ON = _TEXTS["changed_on"]
CHANGED_OFF = _TEXTS["changed_off"]
# The version line: the release file's VERSION_ID after VERSION_PREFIX.
VERSION_PREFIX = _TEXTS["version_prefix"]
VERSION_25 = VERSION_PREFIX + "25"
VERSION_24 = VERSION_PREFIX + "24"
VERSION_UNKNOWN = _TEXTS["version_unknown"]
# The buttons, top first: turn the Tovrik system off, turn it on.
TURN_OFF = _TEXTS["turn_off"]
TURN_ON = _TEXTS["turn_on"]
BUTTON_TEXTS = [TURN_OFF, TURN_ON]
# The red line below the buttons after a change, shown for NOTICE_DELAY s.
NOTICE = _TEXTS["notice"]
NOTICE_DELAY = float(_TEXTS["notice_seconds"])

# Every line the window can show in each place, so that a reading (OCR) is
# matched to the nearest one.
STATUS_TEXTS = [START_ON, START_OFF, START_UNKNOWN, CHANGED_ON, CHANGED_OFF,
                CHANGED_PREFIX + "Unknown", CHANGED_PREFIX + "获取失败",
                CHANGED_PREFIX + "维护中"]
VERSION_TEXTS = [VERSION_25, VERSION_24, VERSION_UNKNOWN, _TEXTS["version_unreadable"]]

# A button's states through AT-SPI while it takes taps.
USABLE = {"enabled", "sensitive", "focusable"}

# -- what runs as root ---------------------------------------------------------
# pkexec's arguments for the start-up query,
STARTUP_QUERY = _TEXTS["startup_query"]
# and the chain that each button runs through pkexec bash -c, top first
# (turning the Tovrik system off enables writing).
ENABLE_CHAIN = " && ".join(_TEXTS["turn_off_chain"])
DISABLE_CHAIN = " && ".join(_TEXTS["turn_on_chain"])
CHAINS = [ENABLE_CHAIN, DISABLE_CHAIN]
# The tool's arguments in them: the state query, each button's switch.
STATUS = STARTUP_QUERY[1:]
SWITCHES = [c.split(" && ")[0].split()[1:] for c in CHAINS]
ENABLE, DISABLE = SWITCHES

# -- the simulated tool's journal ----------------------------------------------
# The fake tool writes "start ARGS" and "end ARGS" for each run of it.


def run_of(args):
    """The journal of one run of the tool with `args` (a list) to its end."""
    line = " ".join(args)
    return ["start " + line, "end " + line]


# The turn-off chain run to its end:
ENABLE_RUN = run_of(ENABLE) + run_of(STATUS)
ENABLE_BEGAN, ENABLE_ENDED = ENABLE_RUN[:2]
# A state query run to its end: the start-up query's whole journal, and
# the last two lines of every chain's.
STATUS_RUN = ENABLE_RUN[2:]
STATUS_ENDED = STATUS_RUN[1]

# -- what the program prints -----------------------------------------------------
# One line on stdout for each failed chain: FAILURE_PREFIX and the error,
# also shown in red where the notice goes.
FAILURE_PREFIX = _TEXTS["failure_prefix"]
FAILURE_LINE = FAILURE_PREFIX + "exit status 1"
# pkexec's answers: the dialog dismissed, not authorised.
FAILED_126 = FAILURE_PREFIX + "exit status 126"
FAILED_127 = FAILURE_PREFIX + "exit status 127"
# A chain withdrawn during its authentication (the window closed).
WITHDRAWN = FAILURE_PREFIX + "killed by signal 15 (Terminated)"
# On stderr, the one line when the X server goes away.
LOST_X = _TEXTS["lost_x"]

# -- the light theme's colours, as the window draws them (0xRRGGBB) ------------
# A button's face, and a disabled one's: the face moved halfway towards the
# background (0xf8f8f8).
FACE = int(_TEXTS["face"][1:], 16)
DISABLED_FACE = int(_TEXTS["disabled_face"][1:], 16)

# Every red line that can stand below the buttons, so that a reading (OCR)
# is matched to the nearest one.
RED_TEXTS = [NOTICE, FAILURE_LINE, FAILED_126, FAILED_127, WITHDRAWN]
