// Bringing the window to the front when a later start of the program asks
// for it (display_claim.h).
#pragma once

struct GLFWwindow;

namespace ui::detail {

// Brings the shown top-level window to the front and gives it the focus, as
// asked at `timestamp`: through the window manager where one supports it
// (EWMH _NET_ACTIVE_WINDOW), which also brings it back when minimised or on
// another workspace; else directly, a window that is not viewable left alone.
void bringToFront(GLFWwindow* window, unsigned long timestamp);

} // namespace ui::detail
