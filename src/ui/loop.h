// The event loop: one poll() over the window's X connection, the extra
// sources that the window adds (each with its own descriptors) and the
// timers. It sleeps until one of them has something, so an idle window costs
// no CPU at all.
#pragma once

#include "ui/ui.h"

#include <poll.h>

#include <optional>
#include <span>
#include <vector>

namespace ui::detail {

// Something besides the window's own X connection that the event loop waits on.
class LoopSource {
  public:
    LoopSource() = default;
    virtual ~LoopSource() = default;
    LoopSource(const LoopSource&) = delete;
    LoopSource& operator=(const LoopSource&) = delete;

    // Before the wait: appends its descriptors to `fds` and returns the
    // longest wait it allows in milliseconds (-1: no limit; 0: has work now,
    // e.g. events already queued in Xlib).
    virtual int prepare(std::vector<pollfd>& fds) = 0;
    // After the wait: `fds` are exactly the entries it appended, with revents.
    virtual void dispatch(std::span<const pollfd> fds) = 0;
};

class EventLoop {
  public:
    using TimePoint = Timers::Clock::time_point;

    explicit EventLoop(Timers& timers) : timers_(timers) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Not owned; a source removes itself before it is destroyed.
    void add(LoopSource* source);
    void remove(LoopSource* source);

    // One turn: waits until GLFW's X connection or a source has something, a
    // timer is due, or `until` has come (nullopt: no limit of the caller's;
    // a time in the past: no wait at all). Then GLFW handles its events, the
    // sources dispatch and due timers fire. Tells whether a timer fired.
    bool turn(std::optional<TimePoint> until);

  private:
    Timers& timers_;
    std::vector<LoopSource*> sources_;
};

} // namespace ui::detail
