// The one way the program runs a child: started at once, served by the
// event loop (its stdout read without blocking, its end learnt through its
// pidfd), and its result handed to a callback as a value.
#pragma once

#include "sys/loop.h"
#include "sys/unique_fd.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sys {

// How a child ended.
struct Exited {
    int code;
};
struct Killed {
    int signal;
};
// No child ran: the program could not be found or executed, or the child
// could not be set up (the errno).
struct NotStarted {
    int error;
};
// We asked it to end (Child::withdraw) and it did, as `how` tells.
struct Withdrawn {
    std::variant<Exited, Killed> how;
};
// It ran, but waiting for it failed (the errno): something else reaped it.
struct Lost {
    int error;
};
using Outcome = std::variant<Exited, Killed, NotStarted, Withdrawn, Lost>;

struct ChildResult {
    std::string program;
    Outcome outcome = Exited{0};
    // What it wrote on stdout, up to kMaxOutput bytes; the rest was read and
    // dropped.
    std::string output;
    std::size_t dropped = 0;
    // The errno of a read of its stdout that failed, which cut the output
    // short; 0 when none did.
    int readError = 0;

    // It ran, exited with status 0 and all it wrote was read.
    bool succeeded() const;
};

// Why a child failed, in the words of the failure line: "exit status N",
// "killed by signal N (<description>)", "cannot start <program>: <reason>",
// ...; empty when it succeeded. The same in every locale.
std::string describeFailure(const ChildResult& result);

// waitid() on the child that `pidfd` leads to, again when a signal cut it
// short: its result, with `info` cleared first (`info.si_pid` stays 0 under
// WNOHANG while the child has not exited). Async-signal-safe.
int waitOn(int pidfd, int options, siginfo_t& info);

// How a child is tied to us.
enum class Bond {
    // In our process group, every signal at its default.
    Tied,
    // In a session (and so a process group) of its own, without a
    // controlling terminal, and with SIGPIPE ignored: nothing that happens
    // to us reaches it, neither a signal to our group (Ctrl+C in our
    // terminal, its hang-up) nor our death, which leaves its stdout without
    // a reader. For a chain that must never be cut off once it runs as
    // root. Since only an ignored disposition survives exec, this relies on
    // the process ignoring SIGPIPE (setUpProcess).
    Detached,
};

// `program` (searched on PATH) with `args`: stdin on /dev/null, stdout
// captured, stderr the caller's (/dev/null when the caller has none), no
// other descriptor inherited, the signal mask empty and every disposition at
// its default whatever the caller has. A source of the loop from its start
// until its end, which calls `onEnd` once from the loop; a child that cannot
// be started ends on the loop's next turn.
//
// It has ended when its process has exited and its stdout is closed. A
// process that leaves a descendant holding its stdout (a helper started in
// the background) ends kOutputGrace after it exited, with what was read by
// then: the loop sleeps meanwhile, and the descendant's later writes fail.
//
// Destroyed before its end, it is withdrawn and waited for, kEndWait at most
// on the loop's clock (see ~Child): no child is left unreaped. It goes
// before its loop.
class Child final : public Source {
  public:
    using OnEnd = std::function<void(ChildResult)>;

    // What is kept of its stdout: a report is a few hundred bytes, and a
    // child that prints without end must not grow our memory.
    static constexpr std::size_t kMaxOutput = std::size_t{4} << 20;
    // Everything the process itself wrote is in the pipe when it exits, so
    // the grace only lets a descendant's last lines in. Short enough to go
    // unnoticed as part of a switch, long enough for a loaded machine.
    static constexpr std::chrono::milliseconds kOutputGrace{500};
    // How long its destruction waits for a withdrawn child to end, all told:
    // pkexec withdrawing its request takes milliseconds.
    static constexpr std::chrono::milliseconds kEndWait{1000};

    static std::unique_ptr<Child> start(EventLoop& loop, const std::string& program,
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
    // Whether withdraw() would signal it.
    bool isWithdrawable() const;
    // Its pidfd until its exit is learnt, else -1: for a way out
    // (sys/way_out.h).
    int pidfd() const { return running_ ? exited_.get() : -1; }

    Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

  private:
    Child(EventLoop& loop, std::string program, Bond bond, OnEnd onEnd);
    // Reads, learns the exit and closes what `fds` found ready, and the
    // output once its grace is `due`; true once the child has ended and only
    // end() is left.
    bool advance(std::span<const pollfd> fds, bool due);
    void readOutput(int reads);
    void keep(const char* data, std::size_t size);
    void learnExit();
    bool awaitExit(EventLoop::Clock::time_point until);
    void closeOutputAfterGrace();
    void end();

    EventLoop& loop_;
    EventLoop::Registration registration_;
    Bond bond_;
    OnEnd onEnd_;
    pid_t pid_ = 0;
    UniqueFd output_;
    UniqueFd exited_; // the pidfd, until the process has been reaped
    ChildResult result_;
    bool running_ = false; // started, and its exit not learnt yet
    bool withdrawn_ = false;
    std::optional<EventLoop::Clock::time_point> outputDeadline_;
    bool ended_ = false;
};

} // namespace sys
