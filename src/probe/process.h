// Child-process runner shared by the privileged tool calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Called every few tens of milliseconds while a child runs, so that a caller
// with a window can keep answering the window system.
using WaitHook = std::function<void()>;

struct ProcessResult {
    std::string output; // everything the child wrote on stdout
    // Empty when the child ran and exited with status 0; otherwise
    // "exit status N", "killed by signal N (<description>)", or
    // "cannot start <program>: <reason>" when no child could be started.
    std::string error;
};

// Runs `program` (searched on PATH) with `args`; stdin on /dev/null, stdout
// captured, stderr the caller's (/dev/null when the caller has none), no other
// descriptor inherited. Returns once the child has ended and been reaped.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const WaitHook& whileWaiting = {});
