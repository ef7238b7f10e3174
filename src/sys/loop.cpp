#include "sys/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace sys {

namespace {

using TimePoint = EventLoop::Clock::time_point;

constexpr auto kLongestWait = std::chrono::hours(24);

bool anyReady(std::span<const pollfd> fds) {
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.revents != 0; });
}

} // namespace

// What a source asked for before the wait.
struct EventLoop::Prepared {
    std::shared_ptr<Registration::Entry> entry;
    std::size_t first; // its entries in the poll set
    std::size_t count;
    Deadline deadline;
};

int pollTimeout(const Deadline& deadline, TimePoint current) {
    if (!deadline.when())
        return -1;
    const TimePoint when = *deadline.when();
    if (when <= current)
        return 0;
    // Far enough is as good as the longest wait. Neither the sum nor the
    // difference below can overflow: the difference is less than a day.
    if (current <= TimePoint::max() - kLongestWait && when >= current + kLongestWait)
        return static_cast<int>(std::chrono::milliseconds(kLongestWait).count());
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - current).count());
}

EventLoop::Registration& EventLoop::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

// A timer's callback is dropped here too, and with it what it holds.
void EventLoop::Registration::reset() {
    if (entry_) {
        entry_->source = nullptr;
        entry_->onExpiry = nullptr;
    }
    entry_.reset();
}

bool EventLoop::Registration::isPending() const {
    return entry_ && (entry_->source != nullptr || entry_->onExpiry != nullptr);
}

EventLoop::Registration EventLoop::add(Source& source) {
    auto entry = std::make_shared<Entry>();
    entry->source = &source;
    sources_.push_back(entry);
    return Registration(std::move(entry));
}

EventLoop::Registration EventLoop::startTimer(Clock::duration delay,
                                              std::function<void()> onExpiry) {
    auto entry = std::make_shared<Entry>();
    entry->onExpiry = std::move(onExpiry);
    entry->deadline = now() + delay;
    entry->order = started_++;
    if (entry->onExpiry)
        timers_.push_back(entry);
    return Registration(std::move(entry));
}

std::optional<EventLoop::Clock::time_point> EventLoop::nextTimer() const {
    // Pending ones before dropped or fired ones, then by deadline.
    const auto earliest =
        std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
            if ((a->onExpiry == nullptr) != (b->onExpiry == nullptr))
                return a->onExpiry != nullptr;
            return a->deadline < b->deadline;
        });
    if (earliest == timers_.end() || !(*earliest)->onExpiry)
        return std::nullopt;
    return (*earliest)->deadline;
}

std::size_t EventLoop::pendingTimers() const {
    return static_cast<std::size_t>(std::count_if(
        timers_.begin(), timers_.end(), [](const auto& entry) { return entry->onExpiry != nullptr; }));
}

bool EventLoop::fireDue() {
    const TimePoint current = now();
    std::erase_if(timers_, [](const auto& entry) { return !entry->onExpiry; });
    std::vector<std::shared_ptr<Entry>> due;
    std::copy_if(timers_.begin(), timers_.end(), std::back_inserter(due),
                 [&](const auto& entry) { return entry->deadline <= current; });
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
    });
    // A callback may start timers, which wait for the next call, and drop
    // others, which then do not fire. It may drop its own handle: it is
    // taken out of the entry before it runs.
    bool fired = false;
    for (const auto& entry : due) {
        if (!entry->onExpiry)
            continue;
        const std::function<void()> onExpiry = std::move(entry->onExpiry);
        entry->onExpiry = nullptr;
        fired = true;
        onExpiry();
    }
    std::erase_if(timers_, [](const auto& entry) { return !entry->onExpiry; });
    return fired;
}

int EventLoop::turn() {
    if (turning_) {
        (void)std::fputs("tovrik-control: the event loop was turned from inside a turn\n", stderr);
        std::abort();
    }
    turning_ = true;
    std::erase_if(sources_, [](const auto& entry) { return entry->source == nullptr; });

    // The turn keeps its own share of each entry: a source may add or remove
    // sources while it dispatches, and one removed is skipped.
    std::vector<pollfd> fds;
    std::vector<Prepared> prepared;
    prepared.reserve(sources_.size());
    Deadline next = Deadline::none();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto entry = sources_[i];
        if (!entry->source)
            continue;
        const std::size_t first = fds.size();
        const Deadline deadline = entry->source->prepare(fds);
        prepared.push_back({std::move(entry), first, fds.size() - first, deadline});
        next = earlier(next, deadline);
    }
    if (auto timer = nextTimer())
        next = earlier(next, Deadline::at(*timer));

    int failure = 0;
    if (::poll(fds.data(), fds.size(), pollTimeout(next, now())) < 0) {
        // A signal's interruption is only an early end of the wait.
        if (errno != EINTR)
            failure = errno;
        std::for_each(fds.begin(), fds.end(), [](pollfd& fd) { fd.revents = 0; });
    }

    if (failure == 0) {
        const TimePoint current = now();
        for (const Prepared& p : prepared) {
            if (!p.entry->source)
                continue;
            const auto own = std::span<const pollfd>(fds).subspan(p.first, p.count);
            const bool due = p.deadline.hasPassed(current);
            if (due || anyReady(own))
                p.entry->source->dispatch(own, due);
        }
        fireDue();
    }
    turning_ = false;
    return failure;
}

int EventLoop::run() {
    while (!quit_)
        if (const int failure = turn(); failure != 0)
            return failure;
    return 0;
}

void Timers::startOneShot(Clock::duration delay, std::function<void()> onExpiry) {
    std::erase_if(timers_, [](const EventLoop::Registration& timer) { return !timer.isPending(); });
    timers_.push_back(loop_.startTimer(delay, std::move(onExpiry)));
}

std::size_t Timers::pending() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(),
                      [](const EventLoop::Registration& timer) { return timer.isPending(); }));
}

} // namespace sys
