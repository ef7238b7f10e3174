/*
 * Keeps one-shot timers, and starts and stops GLFW for the application. Timers sit unsorted in one
 * vector, which nextDeadline searches for the earliest and fireDue empties of those that have
 * expired. GLFW's error text lands in a shared string that the Application constructor and
 * glfwErrorText read.
 */
#include "ui/ui.h"

#include <GLFW/glfw3.h>

#include <algorithm>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

} // namespace

void Timers::startOneShot(Clock::duration delay, std::function<void()> onExpiry) {
    // The running number breaks ties: timers with equal deadlines fire in the order they were
    // started.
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
    // Due entries leave timers_ before a callback runs, as startOneShot may reallocate that
    // vector. A deadline equal to `current` is due.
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

Application::Application() {
    // Installed before glfwInit, so that a failed start leaves its reason in lastGlfwError.
    glfwSetErrorCallback(recordGlfwError);
    ready_ = glfwInit() == GLFW_TRUE;
    if (!ready_)
        error_ = "cannot open the display: " + lastGlfwError;
}

Application::~Application() {
    if (ready_)
        glfwTerminate();
}

const std::string& glfwErrorText() {
    return lastGlfwError;
}

} // namespace ui
