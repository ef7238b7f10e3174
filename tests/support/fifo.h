// A named pipe through which a child's shell says where it has got (its
// traps set, a signal taken, its end), so that a test waits for that event
// rather than for a time. Made before the shell starts, read end open: the
// shell's `echo ... > path` then never blocks, and once every writer has
// closed it, the reader sees the end. A shell that says more than one thing
// keeps it open (exec 3>path), or its first line's end is taken for the end.
#pragma once

#include "sys/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

class Fifo {
  public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        std::filesystem::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) == 0)
            fd_ = sys::UniqueFd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo() {
        fd_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    bool isOpen() const { return fd_.valid(); }
    const std::string& path() const { return path_; }

    // The next line, without its end; empty once every writer has gone
    // without one. The limit is only against a hang.
    std::string readLine() {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill())
                return std::exchange(buffer_, {});
        }
    }

    // Everything written until every writer has closed it.
    std::string readToEnd() {
        while (fill()) {
        }
        return std::exchange(buffer_, {});
    }

    // What has been written by now, without waiting.
    std::string readNow() {
        std::array<char, 256> chunk{};
        ssize_t got = 0;
        while ((got = ::read(fd_.get(), chunk.data(), chunk.size())) > 0)
            buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        return std::exchange(buffer_, {});
    }

  private:
    static constexpr int kHangMs = 60'000;

    // Waits for more; false at the end (or the hang limit).
    bool fill() {
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, kHangMs)) < 0 && errno == EINTR) {
        }
        if (ready <= 0)
            return false;
        std::array<char, 256> chunk{};
        const ssize_t got = ::read(fd_.get(), chunk.data(), chunk.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (got <= 0)
            return false;
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    }

    std::string path_;
    sys::UniqueFd fd_;
    std::string buffer_;
};
