#include "probe/release.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string filler(std::size_t bytes) {
    return std::string(bytes, 'x');
}

struct ReleaseCase {
    const char* name;
    std::string content;
    std::string version;
    bool gateOpen;
};

TEST(ReleaseProbe, ReadsVersionAndGateFromReleaseFile) {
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
    };
    TempDir dir;
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("os-release", c.content);
        EXPECT_EQ(getSystemVersion(path), c.version);
        EXPECT_EQ(isVersionAtLeast25(path), c.gateOpen);
    }
}

TEST(ReleaseProbe, MissingFileYieldsErrorTextAndClosedGate) {
    TempDir dir;
    EXPECT_EQ(getSystemVersion(dir.file("missing")), "getSystemVersion Unknown error");
    EXPECT_FALSE(isVersionAtLeast25(dir.file("missing")));
}

TEST(ReleaseProbe, GateReadsTheFileAgain) {
    TempDir dir;
    const std::string path = dir.write("os-release", "VERSION_ID=24\n");
    EXPECT_FALSE(isVersionAtLeast25(path));
    dir.write("os-release", "VERSION_ID=25\n");
    EXPECT_TRUE(isVersionAtLeast25(path));
}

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
