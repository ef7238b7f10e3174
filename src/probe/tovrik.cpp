/*
 * Runs commands through pkexec without blocking the caller and turns what they print into a short
 * state text. Each of the two launching functions hands its command to sys::Child::start and
 * returns the child. Once that child has ended, the loop calls the lambda given there, which
 * derives the state from the collected output and passes it to onEnd together with the raw result.
 * The parsing works on views into that output and copies only the final value.
 */
#include "probe/tovrik.h"

namespace {

constexpr const char* kTool = "deepin-immutable-writable";
constexpr const char* kUnknownState = "Unknown";
constexpr const char* kQueryFailedState = "获取失败";
constexpr std::string_view kReportKey = "Enable:";

// UTF-8 encodings of the Unicode White_Space code points above ASCII:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Each begins with a lead byte, so matching them as byte sequences at
// either end of a string is the same as decoding the code point there.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Bytes above ASCII fail both tests whether char is signed or not, so no part of a UTF-8 sequence
// is taken for a space.
bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty())
        return 0;
    if (isAsciiSpace(text.front()))
        return 1;
    for (std::string_view space : kWideSpaces)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    if (text.empty())
        return 0;
    if (isAsciiSpace(text.back()))
        return 1;
    for (std::string_view space : kWideSpaces)
        if (text.ends_with(space))
            return space.size();
    return 0;
}

// Each pass removes one whole space character, so ASCII and wide spaces may be mixed. Text made
// only of spaces ends up empty, for which both helpers return 0 and the loops stop.
std::string_view trimUnicodeSpace(std::string_view text) {
    while (const std::size_t n = leadingSpaceLength(text))
        text.remove_prefix(n);
    while (const std::size_t n = trailingSpaceLength(text))
        text.remove_suffix(n);
    return text;
}

// The second ':'-separated field of a report line, trimmed, less one
// trailing comma.
std::string reportValue(std::string_view line) {
    // "  Enable: true," becomes " true," here, then "true," by trimming and "true" without its
    // comma.
    std::string_view field = line.substr(line.find(':') + 1);
    if (const std::size_t colon = field.find(':'); colon != std::string_view::npos)
        field = field.substr(0, colon);
    field = trimUnicodeSpace(field);
    if (field.ends_with(','))
        field.remove_suffix(1);
    return std::string(field);
}

} // namespace

bool isDismissed(const sys::ChildResult& run) {
    if (std::holds_alternative<sys::Withdrawn>(run.outcome))
        return true;
    // Null for a child that was killed, lost or never started, so none of these counts as
    // dismissed.
    const auto* exited = std::get_if<sys::Exited>(&run.outcome);
    return exited && exited->code == kPkexecDismissed;
}

std::string parseTovrikReport(std::string_view output) {
    std::size_t pieceStart = 0;
    for (;;) {
        const std::size_t lf = output.find('\n', pieceStart);
        // Without a further LF the length is npos, which takes the rest of the output; empty
        // output is thus one empty piece and gives "Unknown".
        const std::string_view piece =
            output.substr(pieceStart, lf == std::string_view::npos ? lf : lf - pieceStart);
        if (piece.find(kReportKey) != std::string_view::npos)
            return reportValue(piece);
        if (lf == std::string_view::npos)
            return kUnknownState;
        pieceStart = lf + 1;
    }
}

std::unique_ptr<sys::Child> getTovrikStatus(sys::EventLoop& loop,
                                            std::function<void(StatusResult)> onEnd,
                                            const std::string& pkexec) {
    // A failed start also reaches onEnd from the loop, with the failure text as state. Destroying
    // the returned child first means onEnd is not called.
    return sys::Child::start(loop, pkexec, {kTool, "status"}, sys::Bond::Tied,
                             [onEnd = std::move(onEnd)](sys::ChildResult run) {
                                 // The state must be built before run is moved from below.
                                 std::string state = run.succeeded()
                                                         ? parseTovrikReport(run.output)
                                                         : std::string(kQueryFailedState);
                                 onEnd({std::move(state), std::move(run)});
                             });
}

// Lines go in unchanged, so bash parses them as shell text: "a" and "b" give "a && b", where b
// runs only if a exits with 0.
std::string joinCommandChain(const std::vector<std::string>& commandLines) {
    std::string chain;
    for (auto line = commandLines.begin(); line != commandLines.end(); ++line) {
        if (line != commandLines.begin())
            chain += " && ";
        chain += *line;
    }
    return chain;
}

std::unique_ptr<sys::Child> startCommandChain(sys::EventLoop& loop,
                                              const std::vector<std::string>& commandLines,
                                              std::function<void(CommandResult)> onEnd,
                                              const std::string& pkexec) {
    return sys::Child::start(loop, pkexec, {"bash", "-c", joinCommandChain(commandLines)},
                             sys::Bond::Detached, [onEnd = std::move(onEnd)](sys::ChildResult run) {
                                 // Parsed even when the chain failed, so the state alone does not
                                 // tell success; run does.
                                 std::string state = parseTovrikReport(run.output);
                                 onEnd({std::move(state), std::move(run)});
                             });
}
