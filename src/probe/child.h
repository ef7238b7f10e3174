// The one way the program runs a child: started at once, served by the
// event loop (its stdout read without blocking, its end learnt through its
// pidfd), and its result handed to a callback as a value.
#pragma once

#include "loop.h"
#include "probe/unique_fd.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ChildResult {
    std::string output; // everything the child wrote on stdout
    // Empty when the child ran and exited with status 0; otherwise
    // "exit status N", "killed by signal N (<description>)", or
    // "cannot start <program>: <reason>" when no child could be started.
    std::string error;
};

// How a child is tied to us.
enum class Bond {
    // In our process group, every signal at its default.
    Tied,
    // In a session (and so a process group) of its own, without a
    // controlling terminal, and with SIGPIPE ignored: nothing that happens
    // to us reaches it, neither a signal to our group (Ctrl+C in our
    // terminal, its hang-up) nor our death, which leaves its stdout without
    // a reader. For a chain that must never be cut off once it runs as
    // root. Since an ignored disposition is what survives exec, starting one
    // makes this process ignore SIGPIPE from then on: its own writes to a
    // pipe without a reader fail with EPIPE instead.
    Detached,
};

// `program` (searched on PATH) with `args`: stdin on /dev/null, stdout
// captured, stderr the caller's (/dev/null when the caller has none), no
// other descriptor inherited, the signal mask empty and every disposition at
// its default whatever the caller has. A source of the loop from its start
// until its end, which calls `onEnd` once from the loop; a child that cannot
// be started ends on the loop's next turn with the start error.
//
// Destroyed before its end, it is withdrawn and then waited for: no child
// outlives its owner unreaped.
class Child final : public events::Source {
  public:
    using OnEnd = std::function<void(ChildResult)>;

    static std::unique_ptr<Child> start(events::EventLoop& loop, const std::string& program,
                                        const std::vector<std::string>& args, Bond bond,
                                        OnEnd onEnd);
    ~Child() override;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool hasEnded() const { return ended_; }

    // Asks the child to end (SIGTERM), keeping its output: pkexec still
    // waiting for the user's authentication withdraws its request and ends.
    // Once pkexec is authorised it runs as root and the kernel refuses the
    // signal; the chain then runs to its end. A root caller withdraws no
    // detached child, since nothing would refuse. False when nothing was
    // signalled.
    bool withdraw();

    // Blocks until the child has ended and calls `onEnd`: only for the way
    // out, when no loop turns any more.
    void waitForEnd();

    int prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds) override;

  private:
    Child(events::EventLoop& loop, std::string program, Bond bond, OnEnd onEnd);
    void readOutput();
    bool hasExited() const;
    void reap();
    void end();

    events::EventLoop& loop_;
    std::string program_;
    Bond bond_;
    OnEnd onEnd_;
    pid_t pid_ = 0;
    UniqueFd output_;
    UniqueFd exited_; // the pidfd; invalid on kernels without one
    ChildResult result_;
    int readError_ = 0;
    bool reaped_ = false;
    bool ended_ = false;
};

// Unblocks every signal that the launcher left blocked. An ignored SIGCHLD,
// which would have the kernel reap our children unseen, is Child::start's
// own business.
void resetInheritedSignals();
