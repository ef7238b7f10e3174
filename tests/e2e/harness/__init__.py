"""Pieces of the on-screen tests, one module for each concern:

    expected   every text, chain, query and journal line the tests expect
    servers    Xvfb, xsettingsd, KWin, a private session bus, a hung bus
    system     the simulated deepin: fake pkexec and tool, the release file
    program    the real program started there (Program)
    processes  wait_until, terminate, cpu_ticks
    screen     Screen: an X client as the user, the task bar and the pager
    images     a window's pixels (Image), colours, OCR of a line
    atspi      an AT-SPI client on a private accessibility bus
    desktops   where the window runs: Bare, Managed (KWin), Display
    window     the window under test (WindowUnderTest), with its options
    group      a group's script: its build's program, main()

What the groups use is also here: `harness.Screen`, `from harness import X`;
the rest is in its module."""

import importlib

from Xlib import X
from Xlib import ext as xext
from Xlib.error import XError

# A Display imports the modules of the server's extensions the first time
# it meets them. Two threads doing that at once (Lasting's cases) can find a
# module imported but not yet set on its package ("module 'Xlib.ext' has no
# attribute 'xinput'"): imported here, before any thread, once.
for _, _module in xext.__extensions__:
    importlib.import_module("Xlib.ext." + _module)

from . import expected  # noqa: E402
from .atspi import AtspiClient, accessibility  # noqa: E402
from .desktops import Bare, Display, Managed, viewable  # noqa: E402
from .expected import TITLE  # noqa: E402
from .group import binary, main  # noqa: E402
from .images import allowed_misreads, contrast, luminance, read_as  # noqa: E402
from .processes import _die_with_harness, cpu_ticks, kill_group, terminate, wait_until  # noqa: E402
from .program import Launched, Program  # noqa: E402
from .screen import Screen  # noqa: E402
from .servers import SCREEN_H, SCREEN_W, HungBus, KWin, Xvfb  # noqa: E402
from .system import SimulatedDeepin, release_text  # noqa: E402
from .window import NOBODY, NOTICE_MAX, NOTICE_MIN, WindowUnderTest  # noqa: E402

__all__ = [
    "X", "XError", "expected", "TITLE", "AtspiClient", "accessibility",
    "Bare", "Display", "Managed", "viewable", "binary", "main",
    "allowed_misreads", "contrast", "luminance", "read_as",
    "_die_with_harness", "cpu_ticks", "kill_group", "terminate", "wait_until",
    "Launched", "Program", "Screen", "SCREEN_H", "SCREEN_W", "HungBus", "KWin", "Xvfb",
    "SimulatedDeepin", "release_text", "NOBODY", "NOTICE_MAX", "NOTICE_MIN", "WindowUnderTest",
]
