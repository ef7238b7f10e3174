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

Every public name is also here: `harness.Screen`, `from harness import X`."""

import importlib
import os

from Xlib import X, Xatom
from Xlib import ext as xext
from Xlib.error import ConnectionClosedError, XError

# A Display imports the modules of the server's extensions the first time
# it meets them. Two threads doing that at once (Lasting's cases) can find a
# module imported but not yet set on its package ("module 'Xlib.ext' has no
# attribute 'xinput'"): imported here, before any thread, once.
for _, _module in xext.__extensions__:
    importlib.import_module("Xlib.ext." + _module)

from . import expected  # noqa: E402
from .atspi import AtspiClient, Event, accessibility  # noqa: E402
from .expected import TITLE  # noqa: E402
from .images import (Image, allowed_misreads, contrast, distance, is_red,  # noqa: E402
                     luminance, normalise, ocr, read_as)
from .processes import _die_with_harness, cpu_ticks, kill_group, terminate, wait_until  # noqa: E402
from .program import Launched, Program  # noqa: E402
from .screen import Screen  # noqa: E402
from .servers import (SCREEN_H, SCREEN_W, HungBus, KWin, SessionBus,  # noqa: E402
                      XSettingsd, Xvfb)
from .system import SimulatedDeepin, release_text  # noqa: E402
from .desktops import Bare, Display, Managed, viewable  # noqa: E402
from .group import binary, main  # noqa: E402
from .window import (ACCESSIBILITY, NOBODY, NOTICE_MAX, NOTICE_MIN, RedWatch,  # noqa: E402
                     WindowUnderTest)

# tests/e2e
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

__all__ = [
    "X", "Xatom", "XError", "ConnectionClosedError", "HERE", "expected", "TITLE",
    "AtspiClient", "Event", "accessibility",
    "Image", "allowed_misreads", "contrast", "distance", "is_red", "luminance", "normalise",
    "ocr", "read_as",
    "_die_with_harness", "cpu_ticks", "kill_group", "terminate", "wait_until",
    "Launched", "Program", "Screen",
    "SCREEN_H", "SCREEN_W", "HungBus", "KWin", "SessionBus", "XSettingsd", "Xvfb",
    "SimulatedDeepin", "release_text",
    "Bare", "Display", "Managed", "viewable", "binary", "main",
    "ACCESSIBILITY", "NOBODY", "NOTICE_MAX", "NOTICE_MIN", "RedWatch", "WindowUnderTest",
]
