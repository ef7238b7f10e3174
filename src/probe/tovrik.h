// Privileged calls of deepin-immutable-writable and the parser of its report.
#pragma once

#include "sys/child.h"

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

// pkexec bash -c <chain>, asynchronous as getTovrikStatus is: `onEnd` gets
// the result from the loop. The chain is detached (see Bond): once pkexec
// runs it as root it runs to its end, whatever happens to us; until then,
// withdrawing the child ends pkexec, which withdraws the authentication
// request.
std::unique_ptr<sys::Child> startCommandChain(sys::EventLoop& loop,
                                              const std::vector<std::string>& commandLines,
                                              std::function<void(CommandResult)> onEnd,
                                              const std::string& pkexec = kPkexec);
