// A lost connection to the X server ends the program: it says so, and takes
// the way out (sys/way_out.h), which finishes what must not be cut off and
// exits with status 1.
// Xlib reports the loss to its I/O error handler. Mesa's GLX, while it sets
// itself up for the display, talks to the server through XCB and uses the
// replies that a server which has gone never sent: the loss shows there as
// a segmentation fault, which a FaultsOfALostDisplay scope takes for what
// it is.
#pragma once

namespace ui::detail {

// From now on a lost connection to GLFW's display takes the way out.
void endOnDisplayLoss();

// While it lives, a segmentation fault with the display's connection broken
// is the lost display. Any other fault goes to the handler that was there,
// as it would have. For the calls that set up GLX, on the thread that makes
// them.
class FaultsOfALostDisplay {
  public:
    FaultsOfALostDisplay();
    ~FaultsOfALostDisplay();
    FaultsOfALostDisplay(const FaultsOfALostDisplay&) = delete;
    FaultsOfALostDisplay& operator=(const FaultsOfALostDisplay&) = delete;
};

} // namespace ui::detail
