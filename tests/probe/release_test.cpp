/*
 * Writes small release files into temporary directories and checks the version text read from
 * them, the gate that opens from major version 25, and the parsing of the major number. Plain
 * files are probed in the test process itself. Paths that could block, and the case that needs
 * another user, are probed in a forked child, which sends its text back through a pipe and is
 * reaped before the result is judged. Version and gate are mostly checked on the same path, since
 * each probe takes a path and reads for itself.
 */
#include "probe/release.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Holds neither a line end nor the key, so only its length can affect the reader.
std::string filler(std::size_t bytes) {
    return std::string(bytes, 'x');
}

// The strings are std::string so that a case can hold NUL bytes; its literal then needs the s
// suffix, without which the text would end at the first NUL.
struct ReleaseCase {
    const char* name;
    std::string content;
    std::string version;
    bool gateOpen;
};

TEST(ReleaseProbe, ReadsVersionAndGateFromReleaseFile) {
    // The length cases sit on either side of the limit: 65535 bytes and LF make 65,536 and pass,
    // as do 65534 bytes with CR LF, while 65535 bytes with CR LF make 65,537 and fail.
    // "VERSION_ID=25." is 14 bytes long, hence the 65535 - 14, which makes a last line of exactly
    // 65535 bytes. A line too long hides a key after it but not one before it.
    const std::vector<ReleaseCase> cases = {
        {"plain 25", "NAME=deepin\nVERSION_ID=25\n", "25", true},
        {"quoted 25", "VERSION_ID=\"25\"\n", "25", true},
        {"24 is below the gate", "VERSION_ID=\"24\"\n", "24", false},
        {"23.1", "VERSION_ID=\"23.1\"\n", "23.1", false},
        {"25.0.1", "VERSION_ID=25.0.1\n", "25.0.1", true},
        {"100", "VERSION_ID=100\n", "100", true},
        {"leading zeros are decimal", "VERSION_ID=025\n", "025", true},
        {"single quotes stay", "VERSION_ID='25'\n", "'25'", false},
        {"empty value", "VERSION_ID=\n", "", false},
        {"two quotes only", "VERSION_ID=\"\"\n", "", false},
        {"every quote at each end goes", "VERSION_ID=\"\"25\"\"\n", "25", true},
        {"inner quote stays", "VERSION_ID=\"2\"5\"\n", "2\"5", false},
        {"spaces are not trimmed", "VERSION_ID= \"25\" \n", " \"25\" ", false},
        {"leading space is no match", " VERSION_ID=25\n", "Unknown", false},
        {"lower-case key is no match", "version_id=25\n", "Unknown", false},
        {"longer key is no match", "VERSION_ID_LIKE=25\n", "Unknown", false},
        {"first line wins", "VERSION_ID=24\nVERSION_ID=25\n", "24", false},
        {"CR LF line ends", "NAME=\"deepin\"\r\nVERSION_ID=\"25\"\r\nID=deepin\r\n", "25", true},
        {"last line without LF", "NAME=deepin\nVERSION_ID=25", "25", true},
        {"no VERSION_ID", "NAME=deepin\nID=deepin\n", "Unknown", false},
        {"empty file", "", "Unknown", false},
        {"20-digit major reads as 0", "VERSION_ID=99999999999999999999\n", "99999999999999999999",
         false},
        {"largest int64 major", "VERSION_ID=9223372036854775807\n", "9223372036854775807", true},
        {"one past int64 reads as 0", "VERSION_ID=9223372036854775808.1\n", "9223372036854775808.1",
         false},
        // One line plus its LF must fit into 65,536 bytes.
        {"65535-byte line fits", filler(65535) + "\nVERSION_ID=25\n", "25", true},
        {"65536-byte line ends the file", filler(65536) + "\nVERSION_ID=25\n", "Unknown", false},
        {"CR counts towards the line", filler(65534) + "\r\nVERSION_ID=25\r\n", "25", true},
        {"CR LF line one byte too long", filler(65535) + "\r\nVERSION_ID=25\r\n", "Unknown", false},
        {"megabyte line ends the file", filler(1 << 20) + "\nVERSION_ID=25\n", "Unknown", false},
        {"key before an over-long line", "VERSION_ID=25\n" + filler(1 << 20) + "\n", "25", true},
        {"last line of 65535 bytes without LF", "ID=x\nVERSION_ID=25." + filler(65535 - 14),
         "25." + filler(65535 - 14), true},
        {"last line of 65536 bytes without LF", "ID=x\nVERSION_ID=25." + filler(65536 - 14),
         "Unknown", false},
        // Bytes are passed on as they are: no decoding, no cut at a NUL.
        {"NUL inside the value", "VERSION_ID=25\0x\n"s, "25\0x"s, true},
        {"NUL before the digits",
         "VERSION_ID=\"\0"
         "25\"\n"s,
         "\0"
         "25"s,
         false},
        {"NUL line before the key", "\0\0\0\nVERSION_ID=24\n"s, "24", false},
        {"invalid UTF-8 in the value", "VERSION_ID=\"25\xFF\xFE\xC3\"\n", "25\xFF\xFE\xC3", true},
        {"invalid UTF-8 before the key", "NAME=\xC0\x80\xED\xA0\x80\nVERSION_ID=25\n", "25", true},
    };
    TempDir dir;
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("os-release", c.content);
        EXPECT_EQ(getSystemVersion(path), c.version);
        // Expected separately from the version, because a version can be read and still keep the
        // gate closed: "'25'" starts with a quote and so has no leading digits.
        EXPECT_EQ(isVersionAtLeast25(path), c.gateOpen);
    }
}

// A file that cannot be opened is told apart from one without the key, which gives "Unknown"; the
// gate is closed for both.
TEST(ReleaseProbe, MissingFileYieldsErrorTextAndClosedGate) {
    TempDir dir;
    EXPECT_EQ(getSystemVersion(dir.file("missing")), "getSystemVersion Unknown error");
    EXPECT_FALSE(isVersionAtLeast25(dir.file("missing")));
}

// What a probe returned in a forked child, or why it returned nothing.
struct ChildResult {
    // May be incomplete when `failure` is set, as it keeps whatever arrived before the child
    // ended.
    std::string text;
    std::string failure; // empty when the probe returned
    // The child could not become `user`, so the probe never ran. `failure` stays empty then, so a
    // caller that passes a user must look at this first.
    bool skipped = false;
};

// Exit status of the child, distinct from the 0 and 1 it uses for success and for a failed write.
constexpr int kCannotDropPrivileges = 77;

// Runs `probe` in a forked child, as `user` (with the same group id and no
// supplementary groups) when given. A probe that blocks is ended by an alarm
// after 10 s and reported as a failure instead of hanging the test.
ChildResult inChild(const std::function<std::string()>& probe,
                    std::optional<uid_t> user = std::nullopt) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {"", "pipe failed", false};
    // A failed fork falls through to the parent's part: with its write end closed, the read meets
    // the end of the pipe at once, and the check before waitpid reports it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        ::alarm(10);
        // The order matters: once the uid is no longer root, the process may not change its
        // groups. Real, effective and saved ids are all set, so the probe runs with nothing of
        // root left to return to.
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                     ::setresuid(*user, *user, *user) != 0))
            ::_exit(kCannotDropPrivileges);
        const std::string text = probe();
        const char* p = text.data();
        // write may take only part of the text, so the loop goes on from where it stopped. The
        // child leaves through _exit, which skips the exit handlers and stdio buffers copied from
        // the test process.
        for (std::size_t left = text.size(); left > 0;) {
            const ssize_t put = ::write(ends[1], p, left);
            if (put <= 0)
                ::_exit(1);
            p += put;
            left -= static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    ChildResult result;
    char buffer[4096];
    // Reads to the end before waiting: a child with more text than the pipe holds would block in
    // write while the parent blocked in waitpid. The end comes only when no write end is open,
    // which is why the parent has closed its own.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            result.text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    ::close(ends[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return {"", "fork or waitpid failed", false};
    // Tested before the general exit check, which would otherwise call status 77 a failure. A
    // probe stopped by the alarm dies of SIGALRM and lands in the signal branch.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDropPrivileges)
        result.skipped = true;
    else if (WIFSIGNALED(status))
        result.failure = std::string("probe ended by ") + ::sigdescr_np(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.failure = "probe child failed";
    return result;
}

TEST(ReleaseProbe, WhatIsNoReadableRegularFileYieldsErrorText) {
    TempDir dir;
    const std::string directory = dir.file("dir");
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    // Without a writer, opening a FIFO for reading would block for ever.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string target = dir.write("real", "VERSION_ID=25\n");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const struct {
        const char* name;
        std::string path;
        std::string version;
    } cases[] = {
        {"directory", directory, "getSystemVersion Unknown error"},
        {"FIFO without a writer", fifo, "getSystemVersion Unknown error"},
        {"character device", "/dev/null", "getSystemVersion Unknown error"},
        // A regular file whose read fails with EIO at offset 0.
        {"read error", "/proc/self/mem", "getSystemVersion Unknown error"},
        {"symbolic link to a release file", link, "25"},
    };
    // Both probes open the path, and either could hang on the FIFO, so the pair runs in one child
    // under one alarm. No user is passed, so the result cannot be `skipped`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult got = inChild([&] {
            return getSystemVersion(c.path) + "|" +
                   (isVersionAtLeast25(c.path) ? "open" : "closed");
        });
        // Names the signal if the probe hung, where the text alone would just be empty.
        EXPECT_EQ(got.failure, "");
        // The expected gate follows from the expected version: the error text has no leading
        // digits, so its major is 0 and the gate closed, while "25" gives 25 > 24 and open.
        EXPECT_EQ(got.text, c.version + (majorVersion(c.version) > 24 ? "|open" : "|closed"));
    }
}

TEST(ReleaseProbe, FileWithoutReadPermissionYieldsErrorText) {
    // Root reads a file of mode 0000, so the probe runs as nobody. The
    // directory lets nobody in: only the file's own mode stands in the way,
    // which the readable file beside it shows.
    TempDir dir;
    // Others get search permission only, enough to open a file by its name but not to list the
    // directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string locked = dir.write("locked", "VERSION_ID=25\n", 0000);
    const std::string readable = dir.write("readable", "VERSION_ID=25\n", 0644);
    const uid_t nobody = 65534;
    // Three answers joined by "|": version and gate of the locked file, then the version of the
    // readable one as the control.
    const ChildResult got = inChild(
        [&] {
            return getSystemVersion(locked) + "|" +
                   (isVersionAtLeast25(locked) ? "open" : "closed") + "|" +
                   getSystemVersion(readable);
        },
        nobody);
    if (got.skipped) {
        // As root (CI, scripts/test) the switch always works: a full run
        // (TOVRIK_FULL_RUN=1) must not lose the case to a skip.
        const char* full = std::getenv("TOVRIK_FULL_RUN");
        // The null check comes first, as a string_view must not be built from a null pointer. Only
        // the exact value "1" turns the skip into a failure.
        if (full != nullptr && std::string_view(full) == "1")
            FAIL() << "cannot switch to uid " << nobody << " (a full run must run this case)";
        GTEST_SKIP() << "cannot switch to uid " << nobody;
    }
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.text, "getSystemVersion Unknown error|closed|25");
}

// The same path gives a closed gate, then an open one after the rewrite, so a result kept from the
// first call would fail here.
TEST(ReleaseProbe, GateReadsTheFileAgain) {
    TempDir dir;
    const std::string path = dir.write("os-release", "VERSION_ID=24\n");
    EXPECT_FALSE(isVersionAtLeast25(path));
    dir.write("os-release", "VERSION_ID=25\n");
    EXPECT_TRUE(isVersionAtLeast25(path));
}

// 0 stands both for no leading digits and for a number beyond int64. Leading zeros do not count as
// overflow: the last case has more digits than the largest int64 and still reads as 25, so the
// number of digits cannot serve as the limit.
TEST(ReleaseProbe, MajorVersionIsTheLeadingAsciiDigits) {
    const struct {
        const char* text;
        std::int64_t major;
    } cases[] = {
        {"25", 25},
        {"25.0.1", 25},
        {"0025", 25},
        {"", 0},
        {"Unknown", 0},
        {" 25", 0},
        {"+25", 0},
        {"-25", 0},
        {"\xD9\xA2\xD9\xA5", 0}, // Arabic-Indic digits are not ASCII
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0},
        {"00000000000000000000025", 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(majorVersion(c.text), c.major);
    }
}

} // namespace
