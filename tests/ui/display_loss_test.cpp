#include "ui/x11/display_loss.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kTheirs = 42;

void theirHandler(int) {
    _exit(kTheirs);
}

// A write to a page that allows none: a real fault, which a raise() is not
// (the handler's return would end it).
void fault() {
    alignas(4096) static int page[4096 / sizeof(int)];
    ASSERT_EQ(::mprotect(page, sizeof page, PROT_NONE), 0);
    *static_cast<volatile int*>(page) = 1;
}

void installTheirs() {
    struct sigaction action = {};
    action.sa_handler = theirHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGSEGV, &action, nullptr), 0);
}

} // namespace

// With no display lost, a fault inside the scope reaches the handler that was
// there before it.
TEST(FaultsOfALostDisplayDeathTest, OtherFaultsReachTheHandlerThatWasThere) {
    EXPECT_EXIT(
        {
            installTheirs();
            const ui::detail::FaultsOfALostDisplay scope;
            fault();
        },
        testing::ExitedWithCode(kTheirs), "");
}

TEST(FaultsOfALostDisplay, EndsWithTheHandlerThatWasThereBack) {
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &before), 0);
    installTheirs();
    { const ui::detail::FaultsOfALostDisplay scope; }
    struct sigaction after = {};
    ASSERT_EQ(::sigaction(SIGSEGV, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, &theirHandler);
}
