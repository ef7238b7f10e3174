#include "loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace events {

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

void EventLoop::add(Source* source) {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
        sources_.push_back(source);
}

void EventLoop::remove(Source* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void EventLoop::turn(std::optional<TimePoint> until) {
    if (turning_) {
        (void)std::fputs("tovrik-control: the event loop was turned from inside a turn\n", stderr);
        std::abort();
    }
    turning_ = true;
    std::vector<pollfd> fds;
    int timeout = -1;

    // A source may add or remove sources while it dispatches: the turn works
    // on the list as it was when the wait began.
    const std::vector<Source*> sources = sources_;
    std::vector<std::size_t> firsts;
    firsts.reserve(sources.size() + 1);
    for (Source* source : sources) {
        firsts.push_back(fds.size());
        timeout = shorter(timeout, source->prepare(fds));
    }
    firsts.push_back(fds.size());

    const TimePoint now = timers_.now();
    if (auto deadline = timers_.nextDeadline())
        timeout = shorter(timeout, millisecondsUntil(*deadline, now));
    if (until)
        timeout = shorter(timeout, millisecondsUntil(*until, now));

    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        std::fill(fds.begin(), fds.end(), pollfd{-1, 0, 0});

    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Skip a source that an earlier one removed in this turn.
        if (std::find(sources_.begin(), sources_.end(), sources[i]) == sources_.end())
            continue;
        sources[i]->dispatch(
            std::span<const pollfd>(fds).subspan(firsts[i], firsts[i + 1] - firsts[i]));
    }
    timers_.fireDue();
    turning_ = false;
}

void EventLoop::run() {
    quit_ = false;
    while (!quit_)
        turn();
}

} // namespace events
