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
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sys {

// When a source wants a turn whatever its descriptors say: now, once a time
// point of the loop's clock (Timers::Clock) has come, or never. Only the
// loop turns these into a wait, so no source can ask for a negative or an
// overflowing one.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Deadline none() { return Deadline(std::nullopt); }
    static constexpr Deadline now() { return Deadline(Clock::time_point::min()); }
    static constexpr Deadline at(Clock::time_point when) { return Deadline(when); }

    constexpr const std::optional<Clock::time_point>& when() const { return when_; }
    constexpr bool hasPassed(Clock::time_point current) const { return when_ && *when_ <= current; }
    friend constexpr Deadline earlier(const Deadline& a, const Deadline& b) {
        if (!a.when_)
            return b;
        if (!b.when_)
            return a;
        return *a.when_ <= *b.when_ ? a : b;
    }

  private:
    explicit constexpr Deadline(std::optional<Clock::time_point> when) : when_(when) {}
    std::optional<Clock::time_point> when_;
};

// The poll() timeout that ends at `deadline`: -1 for none, rounded up to whole
// milliseconds (waking early would spin), at most a day.
int pollTimeout(const Deadline& deadline, Deadline::Clock::time_point current);

// Something that the loop waits on.
class Source {
  public:
    Source() = default;
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Before the wait: appends its descriptors to `fds` and says when it
    // wants a turn without them (now: it has work already, e.g. events
    // queued in Xlib).
    virtual Deadline prepare(std::vector<pollfd>& fds) = 0;
    // After the wait, only when one of its descriptors is ready or its
    // deadline has passed: `fds` are exactly the entries it appended, with
    // revents.
    virtual void dispatch(std::span<const pollfd> fds) = 0;
};

// One-shot timers, fired by the loop on its own thread. The clock can be
// replaced for tests, which then call fireDue() themselves.
class Timers {
  public:
    using Clock = Deadline::Clock;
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

    // A source's place in the loop, for as long as the handle lives (not
    // owned: the handle goes before the source does). It may outlive the
    // loop, and may go during a turn, even in the source's own dispatch.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration() { reset(); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        void reset();
        explicit operator bool() const { return entry_ != nullptr; }

      private:
        friend class EventLoop;
        struct Entry {
            Source* source;
        };
        explicit Registration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // Serves `source` from the next turn on.
    [[nodiscard]] Registration add(Source& source);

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
    struct Prepared;
    Timers& timers_;
    // Emptied by their handles; dropped at the start of a turn.
    std::vector<std::shared_ptr<Registration::Entry>> sources_;
    bool turning_ = false;
    bool quit_ = false;
};

} // namespace sys
