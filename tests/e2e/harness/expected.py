"""What the tests expect of the program, each fact once: the window's texts,
the command chains it runs through pkexec, the start-up query, the lines
it prints, and the simulated tool's journal of a chain's steps."""

TITLE = "Tovrik系统控制"
USAGE = "Usage: tovrik-control [--help | --version]"

# -- the window's lines ------------------------------------------------------
# The state line after the start-up query: the Tovrik system on (the tool
# reports "false"), off ("true"), or anything else,
START_ON = "状态：已开启"
START_OFF = "状态：已关闭"
START_UNKNOWN = "状态：无法检测"
# and after a chain that changed it, on and off (other values are shown as
# they are, after CHANGED_PREFIX).
CHANGED_PREFIX = "状态: "
CHANGED_ON = CHANGED_PREFIX + "已开启Tovrik系统"
CHANGED_OFF = CHANGED_PREFIX + "已关闭Tovrik系统"
# The version line: the release file's VERSION_ID after VERSION_PREFIX.
VERSION_PREFIX = "系统版本: "
VERSION_25 = VERSION_PREFIX + "25"
VERSION_24 = VERSION_PREFIX + "24"
VERSION_UNKNOWN = VERSION_PREFIX + "Unknown"
# The buttons, top first: turn the Tovrik system off, turn it on.
TURN_OFF = "一键关闭Tovrik系统"
TURN_ON = "一键开启Tovrik系统"
BUTTON_TEXTS = [TURN_OFF, TURN_ON]
# The red line below the buttons after a change, shown for NOTICE_DELAY s.
NOTICE = "Tovrik状态已改变，请自行重启生效！"
NOTICE_DELAY = 5.0

# Every line the window can show in each place, so that a reading (OCR) is
# matched to the nearest one.
STATUS_TEXTS = [START_ON, START_OFF, START_UNKNOWN, CHANGED_ON, CHANGED_OFF,
                CHANGED_PREFIX + "Unknown", CHANGED_PREFIX + "获取失败",
                CHANGED_PREFIX + "维护中"]
VERSION_TEXTS = [VERSION_25, VERSION_24, VERSION_UNKNOWN,
                 VERSION_PREFIX + "getSystemVersion Unknown error"]

# A button's states through AT-SPI while it takes taps.
USABLE = {"enabled", "sensitive", "focusable"}

# -- what runs as root ---------------------------------------------------------
# pkexec's arguments for the start-up query,
STARTUP_QUERY = ["deepin-immutable-writable", "status"]
# and the chain that each button runs through pkexec bash -c, top first
# (turning the Tovrik system off enables writing).
ENABLE_CHAIN = "deepin-immutable-writable enable -d /usr -y && deepin-immutable-writable status"
DISABLE_CHAIN = "deepin-immutable-writable disable -y && deepin-immutable-writable status"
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
FAILURE_PREFIX = "命令执行失败: "
FAILURE_LINE = FAILURE_PREFIX + "exit status 1"
# pkexec's answers: the dialog dismissed, not authorised.
FAILED_126 = FAILURE_PREFIX + "exit status 126"
FAILED_127 = FAILURE_PREFIX + "exit status 127"
# A chain withdrawn during its authentication (the window closed).
WITHDRAWN = FAILURE_PREFIX + "killed by signal 15 (Terminated)"
# On stderr, the one line when the X server goes away.
LOST_X = "tovrik-control: lost the connection to the X server"

# -- the light theme's colours, as the window draws them (0xRRGGBB) ------------
# A button's face, and a disabled one's: the face moved halfway towards the
# background (0xf8f8f8).
FACE = 0xE6E6E6
DISABLED_FACE = 0xEFEFEF

# Every red line that can stand below the buttons, so that a reading (OCR)
# is matched to the nearest one.
RED_TEXTS = [NOTICE, FAILURE_LINE, FAILED_126, FAILED_127, WITHDRAWN]
