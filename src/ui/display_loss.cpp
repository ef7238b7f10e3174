#include "ui/display_loss.h"

#include <GLFW/glfw3.h>

#include <atomic>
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

// What the application wants done before a lost display ends the program.
const std::function<void()>* beforeExit_ = nullptr;
// The display's connection, to tell a fault of a lost display from others.
xcb_connection_t* connection_ = nullptr;
// The fault handler that a FaultsOfALostDisplay scope stands in for.
struct sigaction previousFault_ = {};

// Set by the first thread to learn of the loss.
std::atomic<bool> ending_{false};

// Xlib's own handler prints its message and calls exit(), which runs the GL
// driver's and the libraries' exit-time clean-up against a connection that
// no longer exists. Say what happened and end at once instead.
//
// The loader of the desktop's settings has a connection of its own, and
// learns of the loss while the UI thread does: the first to learn of it ends
// the program, the other waits for that end.
[[noreturn]] void endForLostDisplay() {
    if (ending_.exchange(true)) {
        for (;;)
            ::pause();
    }
    static constexpr char kMessage[] = "tovrik-control: lost the connection to the X server\n";
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
        // Nowhere left to report it.
    }
    // A switch that runs is waited for (it is no child of the display).
    if (beforeExit_ && *beforeExit_)
        (*beforeExit_)();
    // Unqualified, so that cppcheck sees that it does not return.
    _exit(1);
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

void endOnDisplayLoss(const std::function<void()>* beforeExit) {
    connection_ = XGetXCBConnection(glfwGetX11Display());
    beforeExit_ = beforeExit;
    // Process-wide; GLFW sets no handler of its own.
    XSetIOErrorHandler(onIOError);
}

void forgetBeforeExit(const std::function<void()>* beforeExit) {
    if (beforeExit_ == beforeExit)
        beforeExit_ = nullptr;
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
