#include "probe/release.h"

#include "sys/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view kVersionKey = "VERSION_ID=";
constexpr const char* kUnknownVersion = "Unknown";
constexpr const char* kUnreadableVersion = "getSystemVersion Unknown error";

// Holds one line at a time in a buffer of kLineBufferSize bytes. A line must
// fit into it together with one byte for its end, so a line of 65,535 bytes
// (CR included) is the longest that counts, with or without a LF after it. A
// longer line ends the reading as if the file ended before it.
constexpr std::size_t kLineBufferSize = 65536;

class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd), buffer_(kLineBufferSize) {}

    // The next line without its LF and without a CR right before that LF.
    // The view lives until the next call. False at the end of the file, on a
    // read error (see failed()) and at a line too long for the buffer.
    bool next(std::string_view& line) {
        for (;;) {
            const char* begin = buffer_.data() + start_;
            const std::size_t held = end_ - start_;
            if (const void* lf = std::memchr(begin, '\n', held)) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
                line = std::string_view(begin, length);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                start_ += length + 1;
                return true;
            }
            if (atEnd_) {
                if (held == 0)
                    return false;
                line = std::string_view(begin, held);
                start_ = end_;
                return true;
            }
            if (held == buffer_.size())
                return false;
            if (!fill())
                return false;
        }
    }

    // Whether the reading stopped on a read error rather than at the end of
    // the file or at an over-long line.
    bool failed() const { return failed_; }

  private:
    // Moves the unfinished line to the front and reads more behind it.
    bool fill() {
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (got > 0) {
                end_ += static_cast<std::size_t>(got);
                return true;
            }
            if (got == 0) {
                atEnd_ = true;
                return true;
            }
            if (errno != EINTR) {
                failed_ = true;
                return false;
            }
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
};

std::string_view stripDoubleQuotes(std::string_view value) {
    while (value.starts_with('"'))
        value.remove_prefix(1);
    while (value.ends_with('"'))
        value.remove_suffix(1);
    return value;
}

// Opens a regular file only: anything else (a directory, a FIFO, a device)
// counts as unreadable. O_NONBLOCK keeps a FIFO without a writer from
// blocking the open; it is dropped again before the reading, so that no file
// system can answer a read with EAGAIN.
sys::UniqueFd openRegularFile(const std::string& path) {
    for (;;) {
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd.valid() && errno == EINTR)
            continue;
        struct stat info {};
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return sys::UniqueFd();
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return sys::UniqueFd();
        return fd;
    }
}

} // namespace

std::string getSystemVersion(const std::string& releaseFile) {
    const sys::UniqueFd file = openRegularFile(releaseFile);
    if (!file.valid())
        return kUnreadableVersion;
    LineReader reader(file.get());
    std::string_view line;
    while (reader.next(line)) {
        if (line.starts_with(kVersionKey))
            return std::string(stripDoubleQuotes(line.substr(kVersionKey.size())));
    }
    // A file that could not be read to its end is not a file without the key.
    return reader.failed() ? kUnreadableVersion : kUnknownVersion;
}

std::int64_t majorVersion(std::string_view versionText) {
    std::size_t digits = 0;
    while (digits < versionText.size() && versionText[digits] >= '0' && versionText[digits] <= '9')
        ++digits;
    std::int64_t value = 0;
    const char* first = versionText.data();
    const std::from_chars_result parsed = std::from_chars(first, first + digits, value);
    // No digits, or more than an int64 holds: the number reads as 0.
    return parsed.ec == std::errc{} ? value : 0;
}

bool isVersionAtLeast25(const std::string& releaseFile) {
    return majorVersion(getSystemVersion(releaseFile)) > 24;
}
