#include "ui/loop.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <algorithm>
#include <cerrno>

namespace ui::detail {

namespace {

// Whole milliseconds until `deadline`, rounded up: waking early would spin.
int millisecondsUntil(EventLoop::TimePoint deadline, EventLoop::TimePoint now) {
    if (deadline <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// The shorter of two waits, where -1 means no limit.
int shorter(int a, int b) {
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}

} // namespace

void EventLoop::add(LoopSource* source) {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
        sources_.push_back(source);
}

void EventLoop::remove(LoopSource* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

bool EventLoop::turn(std::optional<TimePoint> until) {
    Display* display = glfwGetX11Display();
    std::vector<pollfd> fds;
    int timeout = -1;
    if (display)
        fds.push_back({ConnectionNumber(display), POLLIN, 0});

    // A source may add or remove sources while it dispatches: the turn works
    // on the list as it was when the wait began.
    const std::vector<LoopSource*> sources = sources_;
    std::vector<std::size_t> firsts;
    firsts.reserve(sources.size() + 1);
    for (LoopSource* source : sources) {
        firsts.push_back(fds.size());
        timeout = shorter(timeout, source->prepare(fds));
    }
    firsts.push_back(fds.size());

    // Events that Xlib has already read sit in its queue, where poll() cannot
    // see them; XPending also flushes our requests before we sleep.
    if (display && XPending(display) > 0)
        timeout = 0;
    const TimePoint now = timers_.now();
    if (auto deadline = timers_.nextDeadline())
        timeout = shorter(timeout, millisecondsUntil(*deadline, now));
    if (until)
        timeout = shorter(timeout, millisecondsUntil(*until, now));

    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        std::fill(fds.begin(), fds.end(), pollfd{-1, 0, 0});

    glfwPollEvents();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Skip a source that an earlier one removed in this turn.
        if (std::find(sources_.begin(), sources_.end(), sources[i]) == sources_.end())
            continue;
        sources[i]->dispatch(std::span<const pollfd>(fds).subspan(firsts[i], firsts[i + 1] - firsts[i]));
    }
    return timers_.fireDue();
}

} // namespace ui::detail
