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

// How a started child is tied to us.
enum class Bond {
    // In our process group, every signal at its default.
    Tied,
    // In a session (and so a process group) of its own, without a
    // controlling terminal, and with SIGPIPE ignored: nothing that happens
    // to us reaches it, neither a signal to our group (Ctrl+C in our
    // terminal, its hang-up) nor our death, which leaves its stdout without
    // a reader. For a child that must never be cut off mid-work. Since an
    // ignored disposition is what survives exec, starting one makes this
    // process ignore SIGPIPE from then on: its own writes to a pipe without
    // a reader fail with EPIPE instead.
    Detached,
};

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

    // For a caller's own event loop, instead of a wait in finish(): appends
    // the descriptors that become readable when the child has output or has
    // ended, and returns the longest wait in milliseconds that it allows
    // (-1: no limit; a kernel without pidfds needs polling).
    int waitDescriptors(std::vector<int>& fds) const;
    // Takes what output has arrived, without blocking. True once the child
    // has closed its stdout and ended; finish() then returns at once.
    bool advance();
    // Asks the child to end (SIGTERM), keeping its output. False when it
    // cannot be signalled: it has ended, or it has become another user's
    // program (pkexec once authorised) and will run to its end.
    bool withdraw();

  private:
    friend PendingProcess startProcess(const std::string& program,
                                       const std::vector<std::string>& args, Bond bond);
    struct Running;
    PendingProcess(std::string program, std::unique_ptr<Running> running, std::string error);

    std::string program_;
    std::unique_ptr<Running> running_;
    std::string startError_; // set when no child could be started
};


// Starts `program` as runProcess does and returns at once.
PendingProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                            Bond bond = Bond::Tied);
