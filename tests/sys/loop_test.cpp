// The one event loop: what it promises its sources.
#include "sys/loop.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A source that is always ready and runs `onDispatch` when dispatched.
class Ready final : public sys::Source {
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
            sys::Timers timers;
            sys::EventLoop loop(timers);
            Ready nested([&] { loop.turn(); });
            loop.add(&nested);
            loop.turn();
        },
        "turned from inside a turn");
}

TEST(EventLoop, SourceRemovedInATurnIsNotDispatched) {
    sys::Timers timers;
    sys::EventLoop loop(timers);
    Ready second([] {});
    Ready first([&] { loop.remove(&second); });
    loop.add(&first);
    loop.add(&second);
    loop.turn();
    EXPECT_EQ(first.dispatched, 1);
    EXPECT_EQ(second.dispatched, 0);
}

TEST(EventLoop, RunEndsWhenQuitAndTimersFireInIt) {
    sys::Timers timers;
    sys::EventLoop loop(timers);
    int fired = 0;
    timers.startOneShot(std::chrono::milliseconds(1), [&] { ++fired; });
    timers.startOneShot(std::chrono::milliseconds(2), [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timers.pending(), 0u);
}

// A source with one descriptor, or none, and the wait it asks for.
class Waiting final : public sys::Source {
  public:
    Waiting(int fd, int wait) : fd_(fd), wait_(wait) {}
    int prepare(std::vector<pollfd>& fds) override {
        if (fd_ >= 0)
            fds.push_back({fd_, POLLIN, 0});
        return wait_;
    }
    void dispatch(std::span<const pollfd>) override { ++dispatched; }
    int dispatched = 0;

  private:
    int fd_;
    int wait_;
};

TEST(EventLoop, SourceDispatchesOnlyWhenItHasSomething) {
    // Dispatched when its descriptor is ready, when the wait it allowed has
    // passed, or when it asked for a turn; never because another source had
    // something.
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const sys::UniqueFd readEnd(ends[0]);
    const sys::UniqueFd writeEnd(ends[1]);
    sys::Timers timers;
    sys::EventLoop loop(timers);
    Waiting reader(readEnd.get(), -1);
    Waiting patient(-1, 30);
    Ready eager([] {});
    loop.add(&reader);
    loop.add(&patient);
    loop.add(&eager);

    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(eager.dispatched, 1);
    EXPECT_EQ(reader.dispatched, 0);
    EXPECT_EQ(patient.dispatched, 0);

    loop.remove(&eager);
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(reader.dispatched, 1);
    EXPECT_EQ(patient.dispatched, 0);

    char byte = 0;
    ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(reader.dispatched, 1);
    EXPECT_EQ(patient.dispatched, 1);
}

TEST(EventLoop, FailedWaitEndsTheRunWithItsErrno) {
    // More descriptors than the process may have open: poll() fails with
    // EINVAL at once and every time, so turning on would spin.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<Waiting>> many;
    sys::Timers timers;
    sys::EventLoop loop(timers);
    for (int i = 0; i < 32; ++i)
        loop.add(many.emplace_back(std::make_unique<Waiting>(STDIN_FILENO, -1)).get());
    const int failure = loop.run();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failure, EINVAL);
    EXPECT_EQ(many.front()->dispatched, 0);
}

} // namespace
