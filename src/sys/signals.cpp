/*
 * Turns blocked ending signals into plain callbacks from the event loop, outside any signal
 * handler. The constructor opens a signalfd for them and registers with the loop; prepare then
 * offers the descriptor for polling, and dispatch reads it empty. The blocking must come first, or
 * a signal takes its own action instead.
 */
#include "sys/signals.h"
#include "sys/process.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace sys {

namespace {

// The ending signals that the set-up blocked.
sigset_t endingSignalSet() {
    sigset_t blocked;
    sigset_t set;
    sigemptyset(&set);
    // With a null new set, this changes nothing and only reads the calling thread's mask.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
        return set;
    for (const int signal : kEndingSignals) {
        // Under nohup SIGHUP is ignored and not blocked, so the set holds just SIGTERM and SIGINT.
        if (sigismember(&blocked, signal) == 1)
            sigaddset(&set, signal);
    }
    return set;
}

} // namespace

EndingSignals::EndingSignals(EventLoop& loop, std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    const sigset_t set = endingSignalSet();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    const int error = errno;
    fd_ = UniqueFd(fd);
    if (!fd_.valid()) {
        const char* why = ::strerrordesc_np(error);
        (void)std::fprintf(stderr,
                           "tovrik-control: warning: cannot read the ending signals (signalfd: "
                           "%s); SIGTERM, SIGHUP and SIGINT end the program at once\n",
                           why ? why : "unknown error");
        (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    registration_ = loop.add(*this);
}

EndingSignals::~EndingSignals() = default;

Deadline EndingSignals::prepare(std::vector<pollfd>& fds) {
    if (fd_.valid())
        fds.push_back({fd_.get(), POLLIN, 0});
    return Deadline::none();
}

void EndingSignals::dispatch(std::span<const pollfd> fds, bool) {
    if (fds.empty() || !(fds[0].revents & POLLIN))
        return;
    signalfd_siginfo info{};
    // The descriptor is non-blocking: with SIGTERM and SIGINT pending, two reads succeed and the
    // third fails with EAGAIN, ending the loop.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        onSignal_(static_cast<int>(info.ssi_signo));
}

} // namespace sys
