// The one event loop: what it promises its sources.
#include "sys/loop.h"
#include "sys/unique_fd.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using sys::Deadline;
using Clock = Deadline::Clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A source that is always ready and runs `onDispatch` when dispatched.
class Ready final : public sys::Source {
  public:
    explicit Ready(std::function<void()> onDispatch) : onDispatch_(std::move(onDispatch)) {}
    Deadline prepare(std::vector<pollfd>&) override { return Deadline::now(); }
    void dispatch(std::span<const pollfd>, bool) override {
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
            sys::EventLoop loop;
            Ready nested([&] { loop.turn(); });
            const auto served = loop.add(nested);
            loop.turn();
        },
        "turned from inside a turn");
}

TEST(EventLoop, HandlesMayGoAndComeInsideATurn) {
    // In one dispatch: another source's handle goes, a new source is served
    // at the very address of the one that went, and a source's own handle
    // goes. Only what was there when the turn began, and is still there, is
    // dispatched; the new one from the next turn on.
    auto loop = std::make_unique<sys::EventLoop>();
    sys::EventLoop::Registration selfServed;
    sys::EventLoop::Registration otherServed;
    std::optional<Ready> other;
    const Ready* replaced = nullptr;
    Ready self([&] {
        selfServed.reset();
        otherServed.reset();
        const Ready* old = &*other;
        other.emplace([] {});
        replaced = &*other == old ? old : nullptr;
        otherServed = loop->add(*other);
    });
    other.emplace([] {});
    selfServed = loop->add(self);
    otherServed = loop->add(*other);

    ASSERT_EQ(loop->turn(), 0);
    ASSERT_NE(replaced, nullptr) << "the new source did not reuse the address";
    EXPECT_EQ(self.dispatched, 1);
    EXPECT_EQ(other->dispatched, 0);
    ASSERT_EQ(loop->turn(), 0);
    EXPECT_EQ(self.dispatched, 1);
    EXPECT_EQ(other->dispatched, 1);
    // A handle may outlive its loop.
    loop.reset();
    otherServed.reset();
}

TEST(EventLoop, RunEndsWhenQuitAndTimersFireInIt) {
    sys::EventLoop loop;
    int fired = 0;
    const auto first = loop.startTimer(std::chrono::milliseconds(1), [&] { ++fired; });
    const auto second = loop.startTimer(std::chrono::milliseconds(2), [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.pendingTimers(), 0u);
    EXPECT_FALSE(first.isPending());
}

TEST(EventLoop, QuitBeforeRunEndsItBeforeItsFirstTurn) {
    // Quit while the program was still being set up (a signal read before
    // the loop runs): the loop must not start waiting.
    sys::EventLoop loop;
    Ready source([&] { loop.quit(); });
    const auto served = loop.add(source);
    loop.quit();
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(source.dispatched, 0);
}

// A clock that moves only when the test moves it.
struct ManualClock {
    Clock::time_point now = Clock::now();
    sys::EventLoop::Now source() {
        return [this] { return now; };
    }
};

TEST(EventLoop, TimersFireInDeadlineOrderOnlyWhenDueAndNotOnceDropped) {
    ManualClock clock;
    sys::EventLoop loop(clock.source());
    std::string fired;
    sys::EventLoop::Registration dropped;
    sys::EventLoop::Registration own;
    const auto b = loop.startTimer(2s, [&] { fired += "b"; });
    // Fires first and drops a timer due in the same call, and its own handle.
    const auto a = loop.startTimer(1s, [&] {
        fired += "a";
        dropped.reset();
        own.reset();
    });
    dropped = loop.startTimer(2s, [&] { fired += "x"; });
    own = loop.startTimer(2s, [&] { fired += "c"; });
    auto early = loop.startTimer(500ms, [&] { fired += "e"; });
    EXPECT_EQ(loop.nextTimer(), clock.now + 500ms);
    early.reset();
    EXPECT_EQ(loop.nextTimer(), clock.now + 1s);
    EXPECT_FALSE(loop.fireDue());
    clock.now += 3s;
    EXPECT_TRUE(loop.fireDue());
    EXPECT_EQ(fired, "ab");
    EXPECT_EQ(loop.nextTimer(), std::nullopt);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(EventLoop, TimerSetDropsItsPendingTimersWithIt) {
    ManualClock clock;
    sys::EventLoop loop(clock.source());
    int fired = 0;
    {
        sys::Timers timers(loop);
        timers.startOneShot(1s, [&] { ++fired; });
        timers.startOneShot(2s, [&] { ++fired; });
        clock.now += 1s;
        (void)loop.fireDue();
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(timers.pending(), 1u);
    }
    clock.now += 1s;
    EXPECT_FALSE(loop.fireDue());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

// A source with one descriptor, or none, and the wait it asks for.
class Waiting final : public sys::Source {
  public:
    Waiting(int fd, Deadline deadline, std::function<void()> onPrepare = {})
        : fd_(fd), deadline_(deadline), onPrepare_(std::move(onPrepare)) {}
    Deadline prepare(std::vector<pollfd>& fds) override {
        if (fd_ >= 0)
            fds.push_back({fd_, POLLIN, 0});
        if (onPrepare_)
            onPrepare_();
        return deadline_;
    }
    void dispatch(std::span<const pollfd>, bool due) override {
        ++dispatched;
        lastDue = due;
    }
    int dispatched = 0;
    bool lastDue = false;

  private:
    int fd_;
    Deadline deadline_;
    std::function<void()> onPrepare_;
};

TEST(EventLoop, SourceDispatchesOnlyWhenItHasSomething) {
    // Dispatched when its descriptor is ready, when its deadline has passed,
    // or when it asked for a turn now; never because another source had
    // something. It learns from the loop whether its deadline came.
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const sys::UniqueFd readEnd(ends[0]);
    const sys::UniqueFd writeEnd(ends[1]);
    // The loop's clock moves only when the test moves it: a slow turn (a
    // sanitizer, a loaded machine) must not pass the patient's deadline.
    Clock::time_point now = Clock::now();
    sys::EventLoop loop([&now] { return now; });
    Waiting reader(readEnd.get(), Deadline::none());
    Waiting patient(-1, Deadline::at(now + milliseconds(30)));
    // Its descriptor ready before its deadline, and then the deadline.
    Waiting early(readEnd.get(), Deadline::at(now + milliseconds(30)));
    Ready eager([] {});
    const auto readerServed = loop.add(reader);
    const auto patientServed = loop.add(patient);
    const auto earlyServed = loop.add(early);
    auto eagerServed = loop.add(eager);

    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(eager.dispatched, 1);
    EXPECT_EQ(reader.dispatched, 0);
    EXPECT_EQ(patient.dispatched, 0);
    EXPECT_EQ(early.dispatched, 0);

    eagerServed.reset();
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(reader.dispatched, 1);
    EXPECT_FALSE(reader.lastDue);
    EXPECT_EQ(patient.dispatched, 0);
    EXPECT_EQ(early.dispatched, 1);
    EXPECT_FALSE(early.lastDue);

    char byte = 0;
    ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);
    now += milliseconds(30);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(reader.dispatched, 1);
    EXPECT_EQ(patient.dispatched, 1);
    EXPECT_TRUE(patient.lastDue);
    EXPECT_EQ(early.dispatched, 2);
    EXPECT_TRUE(early.lastDue);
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
    sys::EventLoop loop;
    std::vector<sys::EventLoop::Registration> served;
    served.reserve(32);
    for (int i = 0; i < 32; ++i)
        served.push_back(
            loop.add(*many.emplace_back(std::make_unique<Waiting>(STDIN_FILENO, Deadline::none()))));
    const int failure = loop.run();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failure, EINVAL);
    EXPECT_EQ(many.front()->dispatched, 0);
}

TEST(EventLoop, DeadlineJustPassedGetsATurn) {
    // The source reads the clock, and the thread is held up before the loop
    // reads it in turn: by then the deadline has passed. It gets its turn at
    // once, never an endless wait. A timerfd ends a wait that would be.
    Clock::time_point fakeNow = Clock::now();
    sys::EventLoop loop([&] { return fakeNow; });
    const sys::UniqueFd watchdog(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    ASSERT_TRUE(watchdog.valid());
    const itimerspec inFiveSeconds{{0, 0}, {5, 0}};
    ASSERT_EQ(::timerfd_settime(watchdog.get(), 0, &inFiveSeconds, nullptr), 0);
    Waiting late(-1, Deadline::at(fakeNow), [&] { fakeNow += milliseconds(1); });
    Waiting guard(watchdog.get(), Deadline::none());
    const auto lateServed = loop.add(late);
    const auto guardServed = loop.add(guard);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_EQ(late.dispatched, 1);
    EXPECT_TRUE(late.lastDue);
    EXPECT_EQ(guard.dispatched, 0) << "the loop slept until the watchdog woke it";
}

TEST(EventLoop, WaitsAreNeitherNegativeNorOverflowing) {
    const Clock::time_point t = Clock::now();
    const int day = 24 * 3600 * 1000;
    struct Case {
        const char* name;
        Deadline deadline;
        Clock::time_point current;
        int timeout;
    } const cases[] = {
        {"no limit", Deadline::none(), t, -1},
        {"now", Deadline::now(), t, 0},
        {"just passed", Deadline::at(t - std::chrono::nanoseconds(1)), t, 0},
        {"long passed", Deadline::at(Clock::time_point::min()), t, 0},
        {"a part of a millisecond", Deadline::at(t + std::chrono::microseconds(1)), t, 1},
        {"rounded up", Deadline::at(t + std::chrono::microseconds(1500)), t, 2},
        {"far", Deadline::at(Clock::time_point::max()), t, day},
        {"far from long ago", Deadline::at(Clock::time_point::max()), Clock::time_point::min(), day},
        {"near the end of time", Deadline::at(Clock::time_point::max()),
         Clock::time_point::max() - milliseconds(1), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys::pollTimeout(c.deadline, c.current), c.timeout) << c.name;
}

} // namespace
