// Privileged calls of deepin-immutable-writable and the parser of its report.
#pragma once

#include "probe/process.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kPkexec = "pkexec";

// The state text of a status report: the value of its first line containing
// "Enable:", or "Unknown".
std::string parseTovrikReport(std::string_view output);

struct StatusResult {
    std::string state; // "获取失败" when the query failed
    std::string error; // empty on success
};

// pkexec deepin-immutable-writable status.
StatusResult getTovrikStatus(const WaitHook& whileWaiting = {},
                             const std::string& pkexec = kPkexec);

// The command lines joined with " && ".
std::string joinCommandChain(const std::vector<std::string>& commandLines);

struct CommandResult {
    std::string state; // parsed from whatever the chain printed
    bool succeeded;    // pkexec ran the chain and it exited with status 0
};

// pkexec bash -c <chain>; prints "命令执行失败: <error>" on stdout when the
// chain fails.
CommandResult runCommand(const std::vector<std::string>& commandLines,
                         const WaitHook& whileWaiting = {}, const std::string& pkexec = kPkexec);
