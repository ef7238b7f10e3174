#include "ui/compat.h"
#include "ui/x11/display_loss.h"
#include "ui/x11/display_claim.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

} // namespace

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
    detail::endOnDisplayLoss();
}

Application::~Application() {
    claimServed_.reset();
    if (ready_)
        glfwTerminate();
}

Claim Application::claimDisplay(const std::string& name) {
    if (!ready_)
        return Claim::NoDisplay;
    auto outcome = detail::DisplayClaim::claim(name);
    if (outcome.owner) {
        claimServed_.reset();
        claim_ = std::move(outcome.owner);
        // Served by the loop, also while an action runs.
        claimServed_ = loop_.add(*claim_);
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
