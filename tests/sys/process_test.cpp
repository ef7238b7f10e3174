// The process-wide set-up: what main relies on before any thread starts.
#include "sys/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>

namespace {

// What a descriptor is open on: device and inode.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

bool identityOf(int fd, Identity& identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

// In a child of the test: closes the fds 0-2 whose bits are set in
// `closed`, opens the closed ones again and checks each. Its exit status
// has bit 3 set for a failed call, bit fd for a wrong fd, and 16 when the
// test itself could not look.
int closeAndReopen(unsigned closed) {
    std::array<Identity, 3> before{};
    for (int fd = 0; fd <= 2; ++fd) {
        if ((closed >> fd & 1U) == 0 && !identityOf(fd, before[fd]))
            return 16;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if ((closed >> fd & 1U) != 0)
            ::close(fd);
    }
    int status = sys::openClosedStandardStreams() == 0 ? 0 : 8;
    Identity devNull{};
    {
        struct stat st {};
        if (::stat("/dev/null", &st) != 0)
            return 16;
        devNull = {st.st_dev, st.st_ino};
    }
    for (int fd = 0; fd <= 2; ++fd) {
        Identity now{};
        bool right = identityOf(fd, now);
        if ((closed >> fd & 1U) == 0) {
            right = right && now == before[fd];
        } else {
            // /dev/null, readable and writable, and kept across exec.
            right = right && now == devNull && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR &&
                    (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        }
        if (!right)
            status |= 1 << fd;
    }
    return status;
}

// A launcher may start the program with any of its standard streams
// closed: each closed one is /dev/null afterwards, and each open one is
// left as it was.
TEST(ProcessDeathTest, ClosedStandardStreamsAreOpenedOnDevNull) {
    for (const unsigned closed : {0b000U, 0b001U, 0b010U, 0b100U, 0b011U, 0b101U, 0b110U, 0b111U}) {
        EXPECT_EXIT(std::_Exit(closeAndReopen(closed)), testing::ExitedWithCode(0), "")
            << "closed fds (bits): " << closed;
    }
}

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
