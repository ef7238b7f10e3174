// The program's one event loop: a poll() over the descriptors of its sources
// (the X connection, the ending signals, the display claim, the desktop's
// settings, accessibility, a running child) and its timers. It sleeps until
// one of them has something, so an idle program costs no CPU at all. Nothing
// turns the loop from inside a turn.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sys {

// Something that the loop waits on.
class Source {
  public:
    Source() = default;
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Before the wait: appends its descriptors to `fds` and returns the
    // longest wait it allows in milliseconds (-1: no limit; 0: has work now,
    // e.g. events already queued in Xlib).
    virtual int prepare(std::vector<pollfd>& fds) = 0;
    // After the wait, only when one of its descriptors is ready, the wait it
    // allowed has passed, or it asked for a turn: `fds` are exactly the
    // entries it appended, with revents.
    virtual void dispatch(std::span<const pollfd> fds) = 0;
};

// One-shot timers, fired by the loop on its own thread. The clock can be
// replaced for tests, which then call fireDue() themselves.
class Timers {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit Timers(Now now = Clock::now) : now_(std::move(now)) {}

    void startOneShot(Clock::duration delay, std::function<void()> onExpiry);
    std::optional<Clock::time_point> nextDeadline() const;
    // Runs every callback whose deadline has passed, earliest first (in start
    // order for equal deadlines); tells whether any ran.
    bool fireDue();
    std::size_t pending() const { return timers_.size(); }
    Clock::time_point now() const { return now_(); }

  private:
    struct Entry {
        Clock::time_point deadline;
        std::uint64_t order;
        std::function<void()> onExpiry;
    };
    Now now_;
    std::vector<Entry> timers_;
    std::uint64_t started_ = 0;
};

class EventLoop {
  public:
    explicit EventLoop(Timers& timers) : timers_(timers) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Timers& timers() { return timers_; }

    // Not owned; a source removes itself before it is destroyed.
    void add(Source* source);
    void remove(Source* source);

    // One turn: waits until a source has something or a timer is due; then
    // the sources that have something dispatch and due timers fire. Returns
    // 0, or the errno of a wait that failed for good (never EINTR): the
    // loop cannot go on then. Calling it from inside a turn is a fault and
    // aborts the program: a nested turn would dispatch sources that are in
    // the middle of their own dispatch.
    int turn();
    // Turns until quit() is called (0) or a turn fails (its errno).
    int run();
    void quit() { quit_ = true; }

  private:
    Timers& timers_;
    std::vector<Source*> sources_;
    bool turning_ = false;
    bool quit_ = false;
};

} // namespace sys
