// Privileged calls of deepin-immutable-writable and the parser of its report.
#pragma once

#include "probe/process.h"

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

// pkexec deepin-immutable-writable status.
StatusResult getTovrikStatus(const WaitHook& whileWaiting = {},
                             const std::string& pkexec = kPkexec);

// The same query, started now and collected later, so that the
// authentication and the tool run while the caller prepares its window.
// Dropped uncollected, the query is stopped and reaped (see PendingProcess).
class PendingStatus {
  public:
    explicit PendingStatus(PendingProcess process) : process_(std::move(process)) {}

    // Whether the query has ended and collect() would not wait.
    bool hasEnded() const { return process_.hasEnded(); }
    // Waits for the query's end as getTovrikStatus does. Once only.
    StatusResult collect(const WaitHook& whileWaiting = {}) &&;

  private:
    PendingProcess process_;
};

PendingStatus startTovrikStatus(const std::string& pkexec = kPkexec);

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

// pkexec bash -c <chain>, started now and collected later. The chain is
// detached (see Bond): once pkexec runs it as root it runs to its end,
// whatever happens to the caller. Until pkexec is authorised, withdraw()
// ends it, which withdraws the authentication request.
class PendingCommand {
  public:
    explicit PendingCommand(PendingProcess process) : process_(std::move(process)) {}

    // For the caller's event loop; see PendingProcess.
    int waitDescriptors(std::vector<int>& fds) const { return process_.waitDescriptors(fds); }
    bool advance() { return process_.advance(); }
    // Ends pkexec while it waits for the authentication. False once the
    // chain runs as root, and always when we are root ourselves: pkexec
    // then asks no one and a signal could only cut the chain off.
    bool withdraw();

    // Waits for the chain's end and prints "命令执行失败: <error>" on stdout
    // when it failed. Once only.
    CommandResult collect(const WaitHook& whileWaiting = {}) &&;

  private:
    PendingProcess process_;
};

PendingCommand startCommand(const std::vector<std::string>& commandLines,
                            const std::string& pkexec = kPkexec);

// The same, waited for at once.
CommandResult runCommand(const std::vector<std::string>& commandLines,
                         const WaitHook& whileWaiting = {}, const std::string& pkexec = kPkexec);
