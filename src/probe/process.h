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
    std::string error;  // empty when the child ran and exited with status 0
};

// Runs `program` (searched on PATH) with `args`; stdin and stderr on
// /dev/null, stdout captured, no other descriptor inherited. Returns once the
// child has ended and been reaped.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const WaitHook& whileWaiting = {});
