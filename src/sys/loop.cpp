#include "sys/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace sys {

namespace {

using TimePoint = Timers::Clock::time_point;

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

EventLoop::Registration& EventLoop::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void EventLoop::Registration::reset() {
    if (entry_)
        entry_->source = nullptr;
    entry_.reset();
}

EventLoop::Registration EventLoop::add(Source& source) {
    auto entry = std::make_shared<Registration::Entry>(Registration::Entry{&source});
    sources_.push_back(entry);
    return Registration(std::move(entry));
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
    if (auto timer = timers_.nextDeadline())
        next = earlier(next, Deadline::at(*timer));

    int failure = 0;
    if (::poll(fds.data(), fds.size(), pollTimeout(next, timers_.now())) < 0) {
        // A signal's interruption is only an early end of the wait.
        if (errno != EINTR)
            failure = errno;
        std::for_each(fds.begin(), fds.end(), [](pollfd& fd) { fd.revents = 0; });
    }

    if (failure == 0) {
        const TimePoint now = timers_.now();
        for (const Prepared& p : prepared) {
            if (!p.entry->source)
                continue;
            const auto own = std::span<const pollfd>(fds).subspan(p.first, p.count);
            if (p.deadline.hasPassed(now) || anyReady(own))
                p.entry->source->dispatch(own);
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
