// Fuzzes the release-file reader and the version gate on a real file: each
// input is written to one temporary file, which both then read. Beyond not
// crashing: the version text never begins or ends with '"' and holds no LF,
// it equals what a plain reference reader gives, and the gate is open exactly
// when the text begins with ASCII digits worth 25 or more.
#include "probe/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kKey = "VERSION_ID=";
// The longest line that counts, CR included and LF excluded.
constexpr std::size_t kLongestLine = 65535;

std::string tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// One file for the whole process, removed when it exits normally.
const std::string& releaseFile() {
    static const std::string path = [] {
        std::string pattern = tempDirectory() + "/tovrik-fuzz-release-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
        return pattern;
    }();
    static const bool removeAtExit = std::atexit([] { ::unlink(releaseFile().c_str()); }) == 0;
    (void)removeAtExit;
    return path;
}

void writeWhole(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::abort();
    }
    while (!content.empty()) {
        const ssize_t wrote = ::write(fd, content.data(), content.size());
        if (wrote <= 0) {
            std::perror("write");
            std::abort();
        }
        content.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
}

// The reading rule written out plainly: lines end at LF, one CR before a LF
// is dropped, a line longer than kLongestLine ends the reading, the first
// VERSION_ID= line wins with its '"'s stripped at both ends.
std::string referenceVersion(std::string_view file) {
    while (!file.empty()) {
        const std::size_t lf = file.find('\n');
        std::string_view line = file.substr(0, lf);
        if (line.size() > kLongestLine)
            break;
        file = lf == std::string_view::npos ? std::string_view() : file.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.substr(0, kKey.size()) == kKey) {
            std::string_view value = line.substr(kKey.size());
            std::size_t first = value.find_first_not_of('"');
            if (first == std::string_view::npos)
                return "";
            value = value.substr(first, value.find_last_not_of('"') - first + 1);
            return std::string(value);
        }
    }
    return "Unknown";
}

// The gate's expectation, apart from the reader's own number parsing: the
// leading ASCII digits as a signed 64-bit value, 0 when it does not fit.
bool expectedGate(std::string_view version) {
    std::int64_t value = 0;
    for (char c : version) {
        if (c < '0' || c > '9')
            break;
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return value >= 25;
}

[[noreturn]] void fail(const char* property, const std::string& version) {
    std::fprintf(stderr, "release property broken: %s (version text of %zu bytes: \"%s\")\n",
                 property, version.size(), version.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::string& path = releaseFile();
    writeWhole(path, content);

    const std::string version = getSystemVersion(path);
    if (version.starts_with('"') || version.ends_with('"'))
        fail("the version text begins or ends with a double quote", version);
    if (version.find('\n') != std::string::npos)
        fail("the version text holds a LF", version);
    if (version != referenceVersion(content))
        fail("the version text differs from the reference reader", version);
    if (isVersionAtLeast25(path) != expectedGate(version))
        fail("the gate disagrees with the version text's leading digits", version);
    return 0;
}
