// The signals that ask the program to end, read by the loop from a
// signalfd. Which ones, and their blocking, are setUpProcess's
// (sys/process.h).
#pragma once

#include "sys/loop.h"
#include "sys/unique_fd.h"

#include <functional>

namespace sys {

// The ending signals that setUpProcess blocked, read by the loop, which
// hands each one to `onSignal`. Make it before any thread starts: without a
// signalfd the signals are unblocked again, and keep their default action.
class EndingSignals final : public Source {
  public:
    EndingSignals(EventLoop& loop, std::function<void(int signal)> onSignal);
    ~EndingSignals() override;
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

  private:
    std::function<void(int)> onSignal_;
    UniqueFd fd_;
    EventLoop::Registration registration_;
};

} // namespace sys
