// The program's one event loop: a poll() over the descriptors of its sources
// (the X connection, the ending signals, the display claim, the desktop's
// settings, accessibility, a running child) and its timers, all on the
// loop's one clock. It sleeps until one of them has something, so an idle
// program costs no CPU at all. Nothing turns the loop from inside a turn.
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
// point of the loop's clock (EventLoop::now) has come, or never. Only the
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
    // revents, and `due` tells whether the deadline that prepare() gave has
    // come. The loop alone compares deadlines with its clock.
    virtual void dispatch(std::span<const pollfd> fds, bool due) = 0;
};

class EventLoop {
  public:
    using Clock = Deadline::Clock;
    using Now = std::function<Clock::time_point()>;

    // `now` is the loop's clock, the one for every deadline of the program;
    // tests give one that moves only when they move it.
    explicit EventLoop(Now now = Clock::now) : now_(std::move(now)) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Clock::time_point now() const { return now_(); }

    // A place in the loop, a source's or a timer's, for as long as the
    // handle lives: dropped, the source is no longer served and the timer
    // never fires. It may outlive the loop, and may go during a turn, even
    // in the source's own dispatch or the timer's own callback.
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
        // A timer that has neither fired nor been dropped; a source that is
        // served.
        bool isPending() const;

      private:
        friend class EventLoop;
        struct Entry {
            Source* source = nullptr;
            // A timer's: its callback until it fires, its deadline, and its
            // place among timers with the same deadline.
            std::function<void()> onExpiry;
            Clock::time_point deadline{};
            std::uint64_t order = 0;
        };
        explicit Registration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // Serves `source` from the next turn on.
    [[nodiscard]] Registration add(Source& source);
    // A one-shot timer: `onExpiry` runs from the loop once `delay` has
    // passed on the loop's clock, unless the handle went first.
    [[nodiscard]] Registration startTimer(Clock::duration delay, std::function<void()> onExpiry);

    // The earliest deadline of a pending timer.
    std::optional<Clock::time_point> nextTimer() const;
    std::size_t pendingTimers() const;
    // Runs every timer whose deadline has passed, earliest first (in start
    // order for equal deadlines); tells whether any ran. A turn does this
    // after its sources; tests that move the clock themselves may call it
    // without a turn.
    bool fireDue();

    // One turn: waits until a source has something or a timer is due; then
    // the sources that have something dispatch and due timers fire. Returns
    // 0, or the errno of a wait that failed for good (never EINTR): the
    // loop cannot go on then. Calling it from inside a turn is a fault and
    // aborts the program: a nested turn would dispatch sources that are in
    // the middle of their own dispatch.
    int turn();
    // Turns until quit() is called (0) or a turn fails (its errno). A quit()
    // before run() ends it before its first turn: quitting is for good.
    int run();
    void quit() { quit_ = true; }

  private:
    struct Prepared;
    using Entry = Registration::Entry;
    Now now_;
    // Emptied by their handles or by firing; dropped at the start of a turn.
    std::vector<std::shared_ptr<Entry>> sources_;
    std::vector<std::shared_ptr<Entry>> timers_;
    std::uint64_t started_ = 0;
    bool turning_ = false;
    bool quit_ = false;
};

// One-shot timers that go with their owner: a notice's, say, whose callback
// points into what owns it. Each start is a timer of its own; dropping the
// set drops the ones still pending.
class Timers {
  public:
    using Clock = EventLoop::Clock;

    explicit Timers(EventLoop& loop) : loop_(loop) {}

    void startOneShot(Clock::duration delay, std::function<void()> onExpiry);
    std::size_t pending() const;

  private:
    EventLoop& loop_;
    std::vector<EventLoop::Registration> timers_;
};

} // namespace sys
