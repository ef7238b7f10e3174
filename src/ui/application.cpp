#include "ui/compat.h"
#include "ui/instance.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>

#include <unistd.h>
// Last: Xlib defines macros with common names (Bool, Status, None).
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

// What the application wants done before a lost display ends the program.
const std::function<void()>* displayLost = nullptr;

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

// Xlib's own handler for a lost display connection prints its message and
// calls exit(), which runs the GL driver's and the libraries' exit-time
// clean-up against a connection that no longer exists. Say what happened
// and end at once instead.
int onLostDisplay(Display*) {
    static constexpr char kMessage[] = "tovrik-control: lost the connection to the X server\n";
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
        // Nowhere left to report it.
    }
    // A switch that runs is waited for (it is no child of the display).
    if (displayLost && *displayLost)
        (*displayLost)();
    // Unqualified, so that cppcheck sees that it does not return.
    _exit(1);
}

} // namespace

void Application::onDisplayLost(std::function<void()> handler) {
    displayLost_ = std::move(handler);
}

Application::Application(sys::EventLoop& loop) : loop_(loop) {
    glfwSetErrorCallback(recordGlfwError);
    compat::preferX11();
    ready_ = glfwInit() == GLFW_TRUE;
    if (!ready_) {
        error_ = "cannot open the display: " + lastGlfwError;
        return;
    }
    // Every X11 call of the program needs an X display, which a GLFW that
    // chose another platform does not have.
    if (!compat::hasX11Display()) {
        glfwTerminate();
        ready_ = false;
        error_ = "cannot open the display: no X11 display (GLFW chose another platform)";
        return;
    }
    // Process-wide; GLFW has opened its display and sets no handler of its own.
    XSetIOErrorHandler(onLostDisplay);
    displayLost = &displayLost_;
}

Application::~Application() {
    if (displayLost == &displayLost_)
        displayLost = nullptr;
    if (claim_)
        loop_.remove(claim_.get());
    if (ready_)
        glfwTerminate();
}

Claim Application::claimDisplay(const std::string& name) {
    if (!ready_)
        return Claim::NoDisplay;
    auto outcome = detail::DisplayClaim::claim(name);
    if (outcome.owner) {
        if (claim_)
            loop_.remove(claim_.get());
        claim_ = std::move(outcome.owner);
        // Served by the loop, also while an action runs.
        loop_.add(claim_.get());
    }
    return outcome.claim;
}

void Application::onShowRequest(std::function<void(unsigned long)> handler) {
    if (claim_)
        claim_->onRequest(std::move(handler));
}

const std::string& glfwErrorText() {
    return lastGlfwError;
}

} // namespace ui
