#include "sys/way_out.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace sys {

struct WayOutWatch::Record {
    int pidfd = -1; // a duplicate of its own: the child's closes at its reaping
    bool withdraw = false;
    bool waitForIt = false;
    const char* failurePrefix = nullptr;
};

namespace {

std::atomic<WayOutWatch::Record*> watched_{nullptr};
// Set by the first thread to take the way out.
std::atomic<bool> taken_{false};

// A line assembled without allocating; what does not fit is cut.
class Line {
  public:
    void add(std::string_view text) {
        const std::size_t n = std::min(text.size(), buffer_.size() - size_);
        std::memcpy(buffer_.data() + size_, text.data(), n);
        size_ += n;
    }
    void add(int number) {
        std::array<char, 12> digits{};
        std::size_t n = 0;
        unsigned value = number < 0 ? 0U - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (number < 0)
            add("-");
        while (n > 0)
            add(std::string_view(&digits[--n], 1));
    }
    void writeTo(int fd) const {
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t wrote = ::write(fd, buffer_.data() + done, size_ - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return; // nowhere left to report it
            done += static_cast<std::size_t>(wrote);
        }
    }

  private:
    std::array<char, 512> buffer_{};
    std::size_t size_ = 0;
};

// The child has exited: how, as describeFailure would say it, if it failed.
// waitid finds nothing when its owner's thread reaped it first: that thread
// reaps it only after handing its end on, which reported it (Child keeps the
// zombie until then).
void reportFailure(const WayOutWatch::Record& record) {
    siginfo_t info;
    if (waitOn(record.pidfd, WEXITED, info) != 0 || record.failurePrefix == nullptr)
        return;
    Line line;
    line.add(record.failurePrefix);
    if (info.si_code == CLD_EXITED) {
        if (info.si_status == 0)
            return;
        line.add("exit status ");
        line.add(info.si_status);
    } else {
        // sigdescr_np reads a table: no lock, no allocation.
        const char* name = ::sigdescr_np(info.si_status);
        line.add("killed by signal ");
        line.add(info.si_status);
        line.add(" (");
        line.add(name ? name : "unknown signal");
        line.add(")");
    }
    line.add("\n");
    line.writeTo(STDOUT_FILENO);
}

} // namespace

WayOutWatch::WayOutWatch(const Child& child, bool waitForIt, const char* failurePrefix) {
    const int pidfd = child.pidfd();
    if (pidfd < 0)
        return;
    const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    record_ = new Record{own, child.isWithdrawable(), waitForIt, failurePrefix};
    watched_.store(record_);
}

WayOutWatch::~WayOutWatch() {
    release();
}

WayOutWatch::WayOutWatch(WayOutWatch&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)) {}

WayOutWatch& WayOutWatch::operator=(WayOutWatch&& other) noexcept {
    if (this != &other) {
        release();
        record_ = std::exchange(other.record_, nullptr);
        // The record moved in is the one watched, if it was.
    }
    return *this;
}

// Unpublished first, then freed unless a way out has been taken: one that
// read the record before it was unpublished set taken_ before it read, so
// this load sees that (both sequentially consistent), and the record is left
// to it. The process ends soon after either way.
void WayOutWatch::release() {
    if (record_ == nullptr)
        return;
    Record* expected = record_;
    (void)watched_.compare_exchange_strong(expected, nullptr);
    if (!taken_.load()) {
        ::close(record_->pidfd);
        delete record_;
    }
    record_ = nullptr;
}

void takeWayOut(std::string_view message, int status) {
    if (taken_.exchange(true)) {
        for (;;)
            ::pause();
    }
    Line line;
    line.add(message);
    line.writeTo(STDERR_FILENO);
    if (const WayOutWatch::Record* record = watched_.load()) {
        if (record->withdraw)
            (void)::syscall(SYS_pidfd_send_signal, record->pidfd, SIGTERM, nullptr, 0);
        if (record->waitForIt) {
            pollfd exited{record->pidfd, POLLIN, 0};
            int ready = 0;
            while ((ready = ::poll(&exited, 1, -1)) < 0 && errno == EINTR) {
            }
            if (ready > 0)
                reportFailure(*record);
        }
    }
    // Unqualified, so that cppcheck sees that it does not return.
    _exit(status);
}

} // namespace sys
