// The way out: taken from a signal handler it allocates nothing, deals with
// the watched child as registered (withdrawn; a chain waited for and its
// failure reported), and says its message once whichever thread takes it.
#include "sys/child.h"
#include "sys/loop.h"
#include "sys/unique_fd.h"
#include "sys/way_out.h"

#include "support/fifo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Any allocation once armed ends the process with kAllocated, which the way
// out's own status (1) tells apart. Not under the sanitizers, whose
// allocators stand in for these.
constexpr int kAllocated = 99;
std::atomic<bool> mallocArmed{false};

// glibc's own allocator, under the hooks.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void* __libc_malloc(std::size_t size);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t count, std::size_t size);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void* __libc_realloc(void* old, std::size_t size);

void trapAllocation() {
    if (mallocArmed.load(std::memory_order_relaxed)) {
        static constexpr char kSaid[] = "allocated in the way out\n";
        (void)!::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
        ::_exit(kAllocated);
    }
}
void* malloc(std::size_t size) {
    trapAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t nmemb, std::size_t size) {
    trapAllocation();
    return __libc_calloc(nmemb, size);
}
void* realloc(void* ptr, std::size_t size) {
    trapAllocation();
    return __libc_realloc(ptr, size);
}
}
void armMallocTrap() {
    mallocArmed = true;
}
#else
void armMallocTrap() {}
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kMessage[] = "tovrik-control: lost\n";
// No bound on the time (a day): an event tells it.
constexpr std::chrono::milliseconds kByEvent = 24h;

void takeItOnFault(int) {
    sys::takeWayOut(kMessage, 1);
}

// A write to a page that allows none, with the way out as the handler.
void faultIntoTheWayOut() {
    struct sigaction action = {};
    action.sa_handler = takeItOnFault;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGSEGV, &action, nullptr), 0);
    alignas(4096) static int page[4096 / sizeof(int)];
    ASSERT_EQ(::mprotect(page, sizeof page, PROT_NONE), 0);
    armMallocTrap();
    *static_cast<volatile int*>(page) = 1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string tempPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("way-out-") + std::to_string(::getpid()) + "-" + name))
        .string();
}

} // namespace

// In a child of the test: `script` (sh -c) started, watched as told, and the
// way out taken from the SIGSEGV handler, with stdout going to `out`, once
// the shell said on `ready` that its traps are set.
void takeWatching(const std::string& script, sys::Bond bond, bool waitForIt, bool forget,
                  const std::string& out, Fifo& ready) {
    sys::EventLoop loop;
    const auto child = sys::Child::start(loop, "sh", {"-c", script}, bond, {});
    sys::WayOutWatch watch(*child, waitForIt, "failed: ");
    if (forget)
        watch = {};
    const sys::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
    ASSERT_EQ(ready.readLine(), "ready");
    faultIntoTheWayOut();
}

TEST(WayOutDeathTest, DealsWithTheWatchedChildAndAllocatesNothing) {
    const std::string out = tempPath("stdout");
    // A chain that pkexec runs as root can no longer be signalled: here one
    // that ignores SIGTERM. Each shell says "ready" once its trap is set; a
    // withdrawn one says "withdrawn" in its trap. One that must not be
    // waited for says "ended" seconds after the way out could have been
    // taken; one that is waited for ends within `below` (the fork and the
    // death test's own work included).
    const struct {
        const char* name;
        std::string trap;
        std::string rest;
        sys::Bond bond;
        bool waitForIt;
        bool forget;
        std::string stdoutText;
        bool withdrawn;
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"query, withdrawn and not waited for",
         "trap 'echo withdrawn >&3; sleep 2; echo ended >&3; exit 0' TERM",
         "while :; do sleep 0.05; done", sys::Bond::Tied, false, false, "", true, 0ms, kByEvent},
        {"chain that fails, waited for", "trap '' TERM", "sleep 0.6; exit 3", sys::Bond::Detached,
         true, false, "failed: exit status 3\n", false, 500ms, 3000ms},
        {"chain that is killed, waited for", "trap '' TERM", "sleep 0.3; kill -KILL $$",
         sys::Bond::Detached, true, false, "failed: killed by signal 9 (Killed)\n", false, 200ms,
         3000ms},
        {"chain that succeeds, waited for", "trap '' TERM", "sleep 0.3", sys::Bond::Detached,
         true, false, "", false, 200ms, 3000ms},
        {"chain no longer watched", "trap '' TERM", "sleep 5; echo ended >&3", sys::Bond::Detached,
         true, true, "", false, 0ms, kByEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo ready(tempPath("ready"));
        Fifo withdrawn(tempPath("withdrawn"));
        ASSERT_TRUE(ready.isOpen() && withdrawn.isOpen());
        // The shell's fd 3 is `withdrawn`, for its trap to write into.
        const std::string script = "exec 3>" + withdrawn.path() + "; " + c.trap + "; echo ready >" +
                                   ready.path() + "; " + c.rest;
        const auto started = Clock::now();
        EXPECT_EXIT(takeWatching(script, c.bond, c.waitForIt, c.forget, out, ready),
                    testing::ExitedWithCode(1), testing::Eq(kMessage));
        const auto took = Clock::now() - started;
        // What the shell had said by the time the way out had been taken: a
        // shell not waited for had not yet said that it ended.
        const std::string said = withdrawn.readNow();
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(said.find("ended"), std::string::npos) << "waited for: " << said;
        EXPECT_EQ(readFile(out), c.stdoutText);
        // A withdrawn shell says so and ends; any other is still running, or
        // has ended without a word.
        EXPECT_EQ(c.withdrawn ? said + withdrawn.readToEnd() : said,
                  c.withdrawn ? "withdrawn\nended\n" : "");
    }
    std::filesystem::remove(out);
}

// The chain has exited and its owner has learnt how, but has not ended it
// yet: a helper it left still holds its output, and the loop's clock does
// not move, so its grace never ends. A way out now still reports it.
TEST(WayOutDeathTest, ReportsAChainThatExitedBeforeItsEndIsHandedOn) {
    const std::string out = tempPath("stdout");
    EXPECT_EXIT(
        {
            const Clock::time_point now = Clock::now();
            sys::EventLoop loop([now] { return now; });
            bool ended = false;
            const auto child =
                sys::Child::start(loop, "sh", {"-c", "sleep 3 & exit 3"}, sys::Bond::Detached,
                                  [&ended](const sys::ChildResult&) { ended = true; });
            const sys::WayOutWatch watch(*child, true, "failed: ");
            while (child->pidfd() >= 0)
                if (loop.turn() != 0)
                    std::_Exit(2);
            if (ended)
                std::_Exit(3);
            const sys::UniqueFd file(
                ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!file.valid() || ::dup2(file.get(), STDOUT_FILENO) != STDOUT_FILENO)
                std::_Exit(4);
            sys::takeWayOut(kMessage, 1);
        },
        testing::ExitedWithCode(1), testing::Eq(kMessage));
    EXPECT_EQ(readFile(out), "failed: exit status 3\n");
    std::filesystem::remove(out);
}

// Two threads meet the loss: the first says so and waits for the chain, the
// second waits for the first's end. One message, one status: the first's.
// The order is the shell's: the first has withdrawn it when its trap says
// "taken", and it ends only once the second is at the way out.
TEST(WayOutDeathTest, SaysItOnceWhateverThreadsTakeIt) {
    Fifo events(tempPath("events"));
    const std::string go = tempPath("go");
    std::filesystem::remove(go);
    ASSERT_TRUE(events.isOpen());
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string script = "exec 3>" + events.path() +
                               "; trap 'trap \"\" TERM; echo taken >&3; read x <" + go +
                               "; exit 0' TERM; echo ready >&3; while :; do sleep 0.01; done";
    EXPECT_EXIT(
        {
            sys::EventLoop loop;
            const auto child = sys::Child::start(loop, "sh", {"-c", script}, sys::Bond::Tied, {});
            const sys::WayOutWatch watch(*child, true);
            if (events.readLine() != "ready")
                std::_Exit(2);
            std::thread first([] { sys::takeWayOut(kMessage, 1); });
            if (events.readLine() != "taken")
                std::_Exit(3);
            {
                // Opened once the trap reads it.
                const sys::UniqueFd release(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
                if (!release.valid() || ::write(release.get(), "\n", 1) != 1)
                    std::_Exit(4);
            }
            sys::takeWayOut(kMessage, 2);
        },
        testing::ExitedWithCode(1), testing::Eq(kMessage));
    std::filesystem::remove(go);
}
