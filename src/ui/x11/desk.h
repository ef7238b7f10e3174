// The desk as the X server tells it: its monitors, the window manager's work
// area and struts, and where the pointer is.
#pragma once

#include "ui/geometry.h"

#include <X11/Xlib.h>

namespace ui::detail {

// Read afresh on each call: monitors, docks and the pointer may all have
// changed since the last one. Errors (a client window gone meanwhile, a
// window manager's check window left behind) only leave their part out.
Desk readDesk(Display* display);

} // namespace ui::detail
