#include "sys/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace sys {

namespace {

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

EndingSignals::EndingSignals(EventLoop& loop, std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
    const sigset_t set = endingSignalSet();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0)
        fd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) {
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

void EndingSignals::dispatch(std::span<const pollfd> fds) {
    if (fds.empty() || !(fds[0].revents & POLLIN))
        return;
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        onSignal_(static_cast<int>(info.ssi_signo));
}

void resetInheritedSignals() {
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void endBySignal(int signal) {
    (void)std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(signal);
    // Only if the signal could not end us.
    _exit(128 + signal);
}

} // namespace sys
