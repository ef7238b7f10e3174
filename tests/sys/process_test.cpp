// The process-wide set-up: what main relies on before any thread starts.
#include "sys/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// The set-up holds the ending signals blocked from the first line of main,
// long before the loop reads them. One that arrives meanwhile, in a start
// that then ends early (no display, another window already there), must
// still end the program by it rather than be lost at exit.
TEST(ProcessDeathTest, EndingSignalHeldByTheSetUpStillEndsTheProgram) {
    for (const int signal : sys::kEndingSignals) {
        EXPECT_EXIT(
            {
                sys::setUpProcess();
                (void)::raise(signal);
                if (const int pending = sys::pendingEndingSignal(); pending != 0)
                    sys::endBySignal(pending);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal), "")
            << "signal " << signal;
    }
}

} // namespace
