#include "ui/instance.h"
#include "ui/loop.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>

#include <algorithm>

#include <unistd.h>
// Last: Xlib defines macros with common names (Bool, Status, None).
#include <X11/Xlib.h>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

// Xlib's own handler for a lost display connection prints its message and
// calls exit(), which runs the GL driver's and the libraries' exit-time
// clean-up against a connection that no longer exists. Say what happened
// and end at once instead.
int onDisplayLost(Display*) {
    static constexpr char kMessage[] = "tovrik-control: lost the connection to the X server\n";
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
        // Nowhere left to report it.
    }
    // Unqualified, so that cppcheck sees that it does not return.
    _exit(1);
}

} // namespace

void Timers::startOneShot(Clock::duration delay, std::function<void()> onExpiry) {
    timers_.push_back({now_() + delay, started_++, std::move(onExpiry)});
}

std::optional<Timers::Clock::time_point> Timers::nextDeadline() const {
    if (timers_.empty())
        return std::nullopt;
    return std::min_element(timers_.begin(), timers_.end(),
                            [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; })
        ->deadline;
}

bool Timers::fireDue() {
    const auto current = now_();
    std::vector<Entry> due;
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const Entry& e) { return e.deadline > current; });
    std::move(split, timers_.end(), std::back_inserter(due));
    timers_.erase(split, timers_.end());
    std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    // A callback may start new timers; they wait for the next call.
    for (Entry& entry : due)
        entry.onExpiry();
    return !due.empty();
}

Application::Application() : loop_(std::make_unique<detail::EventLoop>(timers_)) {
    glfwSetErrorCallback(recordGlfwError);
    ready_ = glfwInit() == GLFW_TRUE;
    if (!ready_) {
        error_ = "cannot open the display: " + lastGlfwError;
        return;
    }
    // Process-wide; GLFW has opened its display and sets no handler of its own.
    XSetIOErrorHandler(onDisplayLost);
}

Application::~Application() {
    if (claim_)
        loop_->remove(claim_.get());
    if (ready_)
        glfwTerminate();
}

Claim Application::claimDisplay(const std::string& name) {
    if (!ready_)
        return Claim::NoDisplay;
    auto outcome = detail::DisplayClaim::claim(name);
    if (outcome.owner) {
        if (claim_)
            loop_->remove(claim_.get());
        claim_ = std::move(outcome.owner);
        // Served by the loop, also while an action runs.
        loop_->add(claim_.get());
    }
    return outcome.claim;
}

const std::string& glfwErrorText() {
    return lastGlfwError;
}

} // namespace ui
