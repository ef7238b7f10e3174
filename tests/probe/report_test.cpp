/*
 * Pins down how command output becomes a state string and how command lines become one shell
 * chain. The parser cases sit in a table of input and expected state, run by a single loop. Both
 * functions are called directly on strings, so no process is started.
 */
#include "probe/tovrik.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The value is the line's second colon-separated field, trimmed, then stripped of one trailing
// comma, in that order: " true , " trims to "true ,", and losing the comma leaves "true ".
TEST(ReportParser, TakesTheFirstEnableLine) {
    const struct {
        const char* name;
        // A std::string, since one case holds NUL bytes and passes its length, 12, explicitly; a
        // plain C string would end at the first NUL.
        std::string output;
        // "Unknown" means that no line matched; a matching line without a value gives an empty
        // string instead.
        std::string state;
    } cases[] = {
        {"indented", "  Enable: false", "false"},
        {"no space", "Enable:true", "true"},
        {"trailing comma", "Enable: true,", "true"},
        {"one comma only goes", "Enable: true,,", "true,"},
        {"comma after space keeps the space", "Enable: true , ", "true "},
        {"second field ends at the next colon", "Enable: a:b", "a"},
        {"second field of the line, not of the key", "Status: Enable: true", "Enable"},
        {"substring match", "WritableEnable: true", "true"},
        {"case-sensitive", "enable: true", "Unknown"},
        {"first of two lines wins", "Enable: true\nEnable: false", "true"},
        {"among other lines", "Mode: immutable\n\nEnable: false,\nPath: /usr\n", "false"},
        {"CR LF", "Mode: immutable\r\nEnable: false,\r\nPath: /usr\r\n", "false"},
        {"empty output", "", "Unknown"},
        {"no report line", "Mode: immutable\n", "Unknown"},
        {"empty value", "Enable:", ""},
        {"ideographic and no-break spaces", "Enable:\xE3\x80\x80true\xC2\xA0", "true"},
        {"line separator and NEL", "Enable:\xE2\x80\xA8\xC2\x85true,\xE2\x80\xA8", "true"},
        {"trimmed before the comma goes", "Enable: true\xE2\x80\xA8,", "true\xE2\x80\xA8"},
        {"zero-width space is no white space", "Enable: \xE2\x80\x8Btrue", "\xE2\x80\x8Btrue"},
        {"a lone continuation byte is no NEL", "Enable: \x85true", "\x85true"},
        {"a cut-off ideographic space stays", "Enable: true \xE3\x80", "true \xE3\x80"},
        {"NUL bytes are text", std::string("\0Enable: t\0\n", 12), std::string("t\0", 2)},
        {"deepin 25's report, booted in the other mode",
         "Status:\n"
         "    Enable: false,\n"
         "    Booted: true,\n"
         "    Whitelist: [\"/var/lib/deepin\", \"/etc/deepin\"],\n"
         "    ClearAfterReboot: false,\n"
         "    CleanData: false,\n"
         "    OverlayDirs: [\"/usr\"],\n"
         "    OverlayAllDirs: false,\n",
         "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseTovrikReport(c.output), c.state);
    }
}

// The separator goes only between lines, and "b c" is joined unquoted, as shell text.
TEST(ReportParser, JoinsCommandLinesIntoOneChain) {
    EXPECT_EQ(joinCommandChain({}), "");
    EXPECT_EQ(joinCommandChain({"a"}), "a");
    EXPECT_EQ(joinCommandChain({"a", "b c", "d"}), "a && b c && d");
}

} // namespace
