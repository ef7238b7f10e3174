// The way out for a program that must end at once from wherever it is: a
// signal handler, or a library's error handler on whichever thread met the
// error first. There only async-signal-safe calls are safe (a fault while
// another thread holds the allocator's lock would hang the program instead
// of ending it), and the program's own objects may be in use by another
// thread. So what the way out must do about the running child is registered
// beforehand as plain data, and the way out itself only signals, polls,
// waits, writes and exits.
#pragma once

#include "sys/child.h"

#include <string_view>

namespace sys {

// While it lives, a way out deals with `child`: withdraws it as
// Child::withdraw would (SIGTERM), and, with `waitForIt`, waits until it has
// exited and, if it failed, writes `failurePrefix` (static text) and how it
// ended ("exit status N", "killed by signal N (...)") as a line on stdout.
// One child at a time: a later watch replaces the one before. Made and
// destroyed by the child's owner, on its thread.
class WayOutWatch {
  public:
    WayOutWatch() = default;
    WayOutWatch(const Child& child, bool waitForIt, const char* failurePrefix = nullptr);
    ~WayOutWatch();
    WayOutWatch(WayOutWatch&& other) noexcept;
    WayOutWatch& operator=(WayOutWatch&& other) noexcept;
    WayOutWatch(const WayOutWatch&) = delete;
    WayOutWatch& operator=(const WayOutWatch&) = delete;

    struct Record;

  private:
    void release();

    Record* record_ = nullptr;
};

// Writes `message` on stderr, deals with the watched child and ends the
// process with `status` (_exit: no exit-time clean-up). The first thread to
// take it does so; any other waits for that end. Async-signal-safe: only
// write, pidfd_send_signal, poll, waitid and _exit, on the watch's record.
[[noreturn]] void takeWayOut(std::string_view message, int status);

} // namespace sys
