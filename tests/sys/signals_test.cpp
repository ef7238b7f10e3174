// The ending signals read by the loop, and what happens without them.
#include "sys/loop.h"
#include "sys/process.h"
#include "sys/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// No descriptor is left for the signalfd: the program says so once, and
// what it does instead, and an ending signal then ends it at once, as if
// nothing had blocked it.
TEST(SignalsDeathTest, WithoutASignalfdTheProgramSaysSoAndSignalsEndItAtOnce) {
    EXPECT_EXIT(
        {
            sys::setUpProcess();
            sys::EventLoop loop;
            // The lowest free descriptor becomes the limit.
            const int free = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
            ::close(free);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(free);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const sys::EndingSignals signals(loop, [](int) { std::_Exit(0); });
            (void)::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM),
        "^tovrik-control: warning: cannot read the ending signals \\(signalfd: Too many open "
        "files\\); SIGTERM, SIGHUP and SIGINT end the program at once\n$");
}

} // namespace
