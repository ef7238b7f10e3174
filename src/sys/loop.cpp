#include "sys/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace sys {

namespace {

using TimePoint = Timers::Clock::time_point;

// Whole milliseconds until `deadline`, rounded up: waking early would spin.
int millisecondsUntil(TimePoint deadline, TimePoint now) {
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

// What a source asked for before the wait.
struct Prepared {
    Source* source;
    std::size_t first; // its entries in the poll set
    std::size_t count;
    int wait; // as prepare() returned it
};

bool hasWork(const Prepared& p, std::span<const pollfd> fds, TimePoint started, TimePoint now) {
    if (p.wait == 0)
        return true;
    if (p.wait > 0 && now - started >= std::chrono::milliseconds(p.wait))
        return true;
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; });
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

int EventLoop::turn() {
    if (turning_) {
        (void)std::fputs("tovrik-control: the event loop was turned from inside a turn\n", stderr);
        std::abort();
    }
    turning_ = true;
    std::vector<pollfd> fds;
    int timeout = -1;

    // A source may add or remove sources while it dispatches: the turn works
    // on the list as it was when the wait began.
    std::vector<Prepared> prepared;
    prepared.reserve(sources_.size());
    for (Source* source : sources_) {
        const std::size_t first = fds.size();
        const int wait = source->prepare(fds);
        prepared.push_back({source, first, fds.size() - first, wait});
        timeout = shorter(timeout, wait);
    }

    const TimePoint started = timers_.now();
    if (auto deadline = timers_.nextDeadline())
        timeout = shorter(timeout, millisecondsUntil(*deadline, started));

    int failure = 0;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
        // A signal's interruption is only an early end of the wait.
        if (errno != EINTR)
            failure = errno;
        std::for_each(fds.begin(), fds.end(), [](pollfd& fd) { fd.revents = 0; });
    }

    if (failure == 0) {
        const TimePoint now = timers_.now();
        for (const Prepared& p : prepared) {
            // Skip a source that an earlier one removed in this turn.
            if (std::find(sources_.begin(), sources_.end(), p.source) == sources_.end())
                continue;
            const auto own = std::span<const pollfd>(fds).subspan(p.first, p.count);
            if (hasWork(p, own, started, now))
                p.source->dispatch(own);
        }
        timers_.fireDue();
    }
    turning_ = false;
    return failure;
}

int EventLoop::run() {
    quit_ = false;
    while (!quit_)
        if (const int failure = turn(); failure != 0)
            return failure;
    return 0;
}

} // namespace sys
