// Privileged calls of deepin-immutable-writable and the parser of its report.
#pragma once

#include "probe/child.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kPkexec = "pkexec";

// The state text of a status report: the value of its first line containing
// "Enable:", or "Unknown".
std::string parseTovrikReport(std::string_view output);

struct StatusResult {
    std::string state; // "获取失败" when the query failed
    std::string error; // empty on success
};

// pkexec deepin-immutable-writable status. Asynchronous where a blocking call
// is the simple reading: it starts the query and returns its child at once,
// and `onEnd` gets the result from the loop once the child has ended, so that
// the window is made while the user authenticates.
std::unique_ptr<Child> getTovrikStatus(events::EventLoop& loop,
                                       std::function<void(StatusResult)> onEnd,
                                       const std::string& pkexec = kPkexec);

// The command lines joined with " && ".
std::string joinCommandChain(const std::vector<std::string>& commandLines);

struct CommandResult {
    std::string state; // parsed from whatever the chain printed
    bool succeeded;    // pkexec ran the chain and it exited with status 0
    std::string error; // why it failed, as in the failure line; empty on success
};

// What pkexec's exit status is when the user dismissed the authentication
// dialog.
inline constexpr const char* kDismissedError = "exit status 126";

// The line printed for a failed chain, without its line end:
// "命令执行失败: " and the error text.
std::string failureLine(const std::string& error);

// pkexec bash -c <chain>, asynchronous as getTovrikStatus is: `onEnd` gets
// the result from the loop. The moment a failed chain ends, its failure line
// goes to stdout. The chain is detached (see Bond): once pkexec runs it as
// root it runs to its end, whatever happens to us; until then, withdrawing
// the child ends pkexec, which withdraws the authentication request.
std::unique_ptr<Child> runCommand(events::EventLoop& loop,
                                  const std::vector<std::string>& commandLines,
                                  std::function<void(CommandResult)> onEnd,
                                  const std::string& pkexec = kPkexec);
