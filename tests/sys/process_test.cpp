// The process-wide set-up: what main relies on before any thread starts.
#include "sys/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// The set-up holds the ending signals blocked from the first line of main,
// long before the loop reads them. One that arrives meanwhile, in a start
// that then ends early (no display, another window already there), must
// still end the program by it rather than be lost at exit. Held, it does not
// end the program where it arrives: the line after the raise is written.
TEST(ProcessDeathTest, EndingSignalHeldByTheSetUpStillEndsTheProgram) {
    for (const int signal : sys::kEndingSignals) {
        EXPECT_EXIT(
            {
                sys::setUpProcess();
                (void)::raise(signal);
                static constexpr char kHeld[] = "held\n";
                (void)!::write(STDERR_FILENO, kHeld, sizeof kHeld - 1);
                if (const int pending = sys::pendingEndingSignal(); pending != 0)
                    sys::endBySignal(pending);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal), testing::Eq("held\n"))
            << "signal " << signal;
    }
}

} // namespace
