// Child-process runner shared by the privileged tool calls.
#pragma once

#include <functional>
#include <memory>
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

// A child started ahead of the time its result is needed: the caller does
// other work while it runs and collects it with finish().
//
// A child that is dropped unfinished is stopped and reaped: its stdout is
// closed, it gets SIGTERM (pkexec still waiting for the user's
// authentication withdraws its request; a program already running as another
// user cannot be signalled and is simply waited for), and the destructor
// returns once it has ended, so no child outlives its owner unreaped.
class PendingProcess {
  public:
    PendingProcess(PendingProcess&& other) noexcept;
    PendingProcess& operator=(PendingProcess&& other) noexcept;
    PendingProcess(const PendingProcess&) = delete;
    PendingProcess& operator=(const PendingProcess&) = delete;
    ~PendingProcess();

    // The child's pid; 0 when it could not be started or has been finished.
    int pid() const;
    // Whether the child has exited (it is not reaped by asking). False for a
    // child that could not be started.
    bool hasEnded() const;

    // Reads the child's stdout to EOF and reaps it, as runProcess does. The
    // hook is called at once only when the child is still running, then
    // every few tens of milliseconds while it runs. Once only: the object is
    // empty afterwards.
    ProcessResult finish(const WaitHook& whileWaiting = {}) &&;

  private:
    friend PendingProcess startProcess(const std::string& program,
                                       const std::vector<std::string>& args);
    struct Running;
    PendingProcess(std::string program, std::unique_ptr<Running> running, std::string error);

    std::string program_;
    std::unique_ptr<Running> running_;
    std::string startError_; // set when no child could be started
};

// Starts `program` as runProcess does and returns at once.
PendingProcess startProcess(const std::string& program, const std::vector<std::string>& args);
