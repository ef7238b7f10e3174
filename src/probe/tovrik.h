// Privileged calls of deepin-immutable-writable and the parser of its report.
#pragma once

#include "sys/child.h"
#include "sys/way_out.h"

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
    sys::ChildResult run;
};

// pkexec deepin-immutable-writable status. Asynchronous where a blocking call
// is the simple reading: it starts the query and returns its child at once,
// and `onEnd` gets the result from the loop once the child has ended, so that
// the window is made while the user authenticates.
std::unique_ptr<sys::Child> getTovrikStatus(sys::EventLoop& loop,
                                       std::function<void(StatusResult)> onEnd,
                                       const std::string& pkexec = kPkexec);

// The command lines joined with " && ".
std::string joinCommandChain(const std::vector<std::string>& commandLines);

struct CommandResult {
    std::string state; // parsed from whatever the chain printed
    sys::ChildResult run;
};

// pkexec's exit status when the user dismissed the authentication dialog.
inline constexpr int kPkexecDismissed = 126;

// The user knows already why the child ran nothing: they dismissed the
// authentication dialog, or we withdrew the request ourselves.
bool isDismissed(const sys::ChildResult& run);

// The line printed for a failed chain, without its line end:
// "命令执行失败: " and the error text.
std::string failureLine(const std::string& error);

// pkexec bash -c <chain>, asynchronous as getTovrikStatus is: `onEnd` gets
// the result from the loop. The moment a failed chain ends, its failure line
// goes to stdout. The chain is detached (see Bond): once pkexec runs it as
// root it runs to its end, whatever happens to us; until then, withdrawing
// the child ends pkexec, which withdraws the authentication request.
std::unique_ptr<sys::Child> runCommand(sys::EventLoop& loop,
                                  const std::vector<std::string>& commandLines,
                                  std::function<void(CommandResult)> onEnd,
                                  const std::string& pkexec = kPkexec);

// What a way out (a lost display) does about a child of these: a query is
// withdrawn and not waited for; a chain is withdrawn if it still may be and
// waited for, and a failed one's failure line goes to stdout as it would
// have from runCommand.
sys::WayOutWatch watchQueryOnExit(const sys::Child& query);
sys::WayOutWatch watchChainOnExit(const sys::Child& chain);
