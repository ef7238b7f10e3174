// The one event loop: what it promises its sources.
#include "loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace {

// A source that is always ready and runs `onDispatch` when dispatched.
class Ready final : public events::Source {
  public:
    explicit Ready(std::function<void()> onDispatch) : onDispatch_(std::move(onDispatch)) {}
    int prepare(std::vector<pollfd>&) override { return 0; }
    void dispatch(std::span<const pollfd>) override {
        ++dispatched;
        onDispatch_();
    }
    int dispatched = 0;

  private:
    std::function<void()> onDispatch_;
};

TEST(EventLoopDeathTest, TurnFromInsideATurnAborts) {
    // A source that waits for something by turning the loop itself would
    // dispatch sources in the middle of their own dispatch.
    EXPECT_DEATH(
        {
            events::Timers timers;
            events::EventLoop loop(timers);
            Ready nested([&] { loop.turn(); });
            loop.add(&nested);
            loop.turn();
        },
        "turned from inside a turn");
}

TEST(EventLoop, SourceRemovedInATurnIsNotDispatched) {
    events::Timers timers;
    events::EventLoop loop(timers);
    Ready second([] {});
    Ready first([&] { loop.remove(&second); });
    loop.add(&first);
    loop.add(&second);
    loop.turn();
    EXPECT_EQ(first.dispatched, 1);
    EXPECT_EQ(second.dispatched, 0);
}

TEST(EventLoop, RunEndsWhenQuitAndTimersFireInIt) {
    events::Timers timers;
    events::EventLoop loop(timers);
    int fired = 0;
    timers.startOneShot(std::chrono::milliseconds(1), [&] { ++fired; });
    timers.startOneShot(std::chrono::milliseconds(2), [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timers.pending(), 0u);
}

} // namespace
