#include "ui/x11/display_loss.h"
#include "sys/way_out.h"

#include <GLFW/glfw3.h>

#include <csignal>

#include <unistd.h>
// Last: Xlib defines macros with common names (Bool, Status, None).
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace ui::detail {

namespace {

// The display's connection, to tell a fault of a lost display from others.
xcb_connection_t* connection_ = nullptr;
// The fault handler that a FaultsOfALostDisplay scope stands in for.
struct sigaction previousFault_ = {};

// Xlib's own handler prints its message and calls exit(), which runs the GL
// driver's and the libraries' exit-time clean-up against a connection that
// no longer exists. Say what happened and end at once instead, touching
// nothing of the program's: this may be a signal handler, or the settings
// loader's thread (it has a connection of its own) while the UI thread goes
// on. The way out prints the message once, whichever thread met the loss.
[[noreturn]] void endForLostDisplay() {
    sys::takeWayOut("tovrik-control: lost the connection to the X server\n", 1);
}

int onIOError(Display*) {
    endForLostDisplay();
}

// The fault is synchronous, in GLX's set-up on this thread: what that code
// holds is what Xlib holds when it calls onIOError, so the way out is the
// same.
void onFault(int) {
    if (connection_ && xcb_connection_has_error(connection_))
        endForLostDisplay();
    // Not ours: the handler that was there is back, and the faulting
    // instruction, run again, reaches it.
    (void)::sigaction(SIGSEGV, &previousFault_, nullptr);
}

} // namespace

void endOnDisplayLoss() {
    connection_ = XGetXCBConnection(glfwGetX11Display());
    // Process-wide; GLFW sets no handler of its own.
    XSetIOErrorHandler(onIOError);
}

FaultsOfALostDisplay::FaultsOfALostDisplay() {
    struct sigaction action = {};
    action.sa_handler = onFault;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGSEGV, &action, &previousFault_);
}

FaultsOfALostDisplay::~FaultsOfALostDisplay() {
    (void)::sigaction(SIGSEGV, &previousFault_, nullptr);
}

} // namespace ui::detail
