// The signals of the process: the ones that ask it to end, read by the loop
// from a signalfd; what a launcher left blocked; and ending by a signal once
// everything is down.
#pragma once

#include "sys/loop.h"
#include "sys/unique_fd.h"

#include <functional>

namespace sys {

// SIGTERM, SIGHUP and SIGINT, blocked in every thread started after it and
// read by the loop, which hands each one to `onSignal`. One that the launcher
// left ignored (nohup, a shell's background job) stays ignored. Make it
// before any thread starts; without a signalfd the signals keep their
// default action.
class EndingSignals final : public Source {
  public:
    EndingSignals(EventLoop& loop, std::function<void(int signal)> onSignal);
    ~EndingSignals() override;
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds) override;

  private:
    std::function<void(int)> onSignal_;
    UniqueFd fd_;
    EventLoop::Registration registration_;
};

// Unblocks every signal that the launcher left blocked. An ignored SIGCHLD,
// which would have the kernel reap our children unseen, is Child::start's
// own business.
void resetInheritedSignals();

// Ends the program by `signal` with its default action, as if it had never
// been caught.
[[noreturn]] void endBySignal(int signal);

} // namespace sys
