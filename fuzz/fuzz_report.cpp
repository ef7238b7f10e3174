// Fuzzes the parser of the tool's status report. Beyond not crashing, the
// state text must hold no LF, must be "Unknown" whenever no line carries
// "Enable:", and must equal what a plain reference of the rule gives.
#include "probe/tovrik.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kKey = "Enable:";

// The code points with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

std::string toUtf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

const std::vector<std::string>& whiteSpace() {
    static const std::vector<std::string> encoded = [] {
        std::vector<std::string> all;
        for (char32_t c : kWhiteSpace)
            all.push_back(toUtf8(c));
        return all;
    }();
    return encoded;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

std::string trimWhiteSpace(std::string text) {
    for (bool again = true; again;) {
        again = false;
        for (const std::string& space : whiteSpace()) {
            if (text.starts_with(space)) {
                text.erase(0, space.size());
                again = true;
            }
            if (text.ends_with(space)) {
                text.erase(text.size() - space.size());
                again = true;
            }
        }
    }
    return text;
}

// The rule written out plainly: first LF piece with the key, its second
// ':' field, white space off both ends, then one trailing ',' off.
std::string referenceState(std::string_view report) {
    for (const std::string& piece : split(report, '\n')) {
        if (piece.find(kKey) == std::string::npos)
            continue;
        std::string value = trimWhiteSpace(split(piece, ':').at(1));
        if (value.ends_with(','))
            value.pop_back();
        return value;
    }
    return "Unknown";
}

[[noreturn]] void fail(const char* property, const std::string& state) {
    std::fprintf(stderr, "report property broken: %s (state text of %zu bytes: \"%s\")\n", property,
                 state.size(), state.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view report(reinterpret_cast<const char*>(data), size);
    const std::string state = parseTovrikReport(report);

    if (state.find('\n') != std::string::npos)
        fail("the state text holds a LF", state);
    // The key holds no LF, so "some line carries it" is "the report does".
    const bool keyed = report.find(kKey) != std::string_view::npos;
    if (!keyed && state != "Unknown")
        fail("no line with the key, yet the state is not Unknown", state);
    // With a key line, "Unknown" only when that line's value reads so.
    if (state != referenceState(report))
        fail("the state differs from the reference rule", state);
    return 0;
}
