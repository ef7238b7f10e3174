#include "sys/child.h"
#include "sys/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace sys {

namespace {

constexpr std::size_t kReadChunk = 65536;
// Reads per turn of the loop: a chatty child must not hold up the window.
constexpr int kReadsPerTurn = 16;

// glibc's own English text: strerror's follows LC_MESSAGES, and the
// failure line on stdout is the same in every locale.
std::string describeErrno(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? text : "Unknown error " + std::to_string(error);
}

std::string describeEnd(const std::variant<Exited, Killed>& how) {
    if (const auto* exited = std::get_if<Exited>(&how))
        return exited->code == 0 ? std::string() : "exit status " + std::to_string(exited->code);
    const int signal = std::get<Killed>(how).signal;
    const char* name = ::sigdescr_np(signal);
    return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "unknown signal") +
           ")";
}

std::variant<Exited, Killed> endOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return Exited{info.si_status};
    return Killed{info.si_status};
}

// A withdrawn child's remaining wait when it is to be killed: SIGKILL takes
// effect at once, this is for a loaded machine.
constexpr std::chrono::milliseconds kKillWait{250};

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        if ((error_ = ::posix_spawn_file_actions_init(&actions_)) != 0)
            return;
        actionsReady_ = true;
        if ((error_ = ::posix_spawnattr_init(&attributes_)) != 0)
            return;
        attributesReady_ = true;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (attributesReady_)
            ::posix_spawnattr_destroy(&attributes_);
        if (actionsReady_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }

    // stdin on /dev/null, stdout into the pipe, stderr shared with ours so
    // that pkexec's reasons ("Not authorized", "Request dismissed") reach
    // the terminal or the session's journal; nothing else inherited. Signal
    // mask and dispositions as a fresh program expects them whatever the
    // caller has blocked or ignored; a detached child keeps SIGPIPE ignored
    // and leads a session of its own (see Bond).
    int prepare(int stdoutFd, bool shareStderr, Bond bond) {
        if (error_ != 0)
            return error_;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (bond == Bond::Detached) {
            sigdelset(&all, SIGPIPE);
            flags |= POSIX_SPAWN_SETSID;
        }
        int error = 0;
        // stderr last: /dev/null opened there must not replace the pipe
        // before it is on fd 1. A dup2 onto itself clears close-on-exec,
        // should our stderr have it.
        if ((error = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null",
                                                        O_RDONLY, 0)) != 0 ||
            (error = ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO)) != 0 ||
            (error = shareStderr ? ::posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO,
                                                                      STDERR_FILENO)
                                 : ::posix_spawn_file_actions_addopen(
                                       &actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) != 0 ||
            (error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) !=
                0 ||
            (error = ::posix_spawnattr_setsigmask(&attributes_, &none)) != 0 ||
            (error = ::posix_spawnattr_setsigdefault(&attributes_, &all)) != 0 ||
            (error = ::posix_spawnattr_setflags(&attributes_, flags)) != 0)
            return error;
        return 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actionsReady_ = false;
    bool attributesReady_ = false;
    int error_ = 0;
};

// Starts `program` with stdout into a pipe. Returns 0 and fills `pid` and
// `output`, or returns the errno of the start.
int spawnChild(const std::string& program, const std::vector<std::string>& args, Bond bond,
               pid_t& pid, UniqueFd& output) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return errno;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Read without ever blocking the loop. Set before the child runs, so
    // that a failure leaves nothing to withdraw; the write end, the child's
    // stdout, stays blocking.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    // Started with fd 2 closed, our stderr is nothing, or the pipe itself:
    // the child's goes to /dev/null then.
    const bool shareStderr = ::fcntl(STDERR_FILENO, F_GETFD) != -1 &&
                             readEnd.get() != STDERR_FILENO && writeEnd.get() != STDERR_FILENO;

    SpawnSetup setup;
    if (const int error = setup.prepare(writeEnd.get(), shareStderr, bond); error != 0)
        return error;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
    argv.push_back(nullptr);

    // glibc reports a program that cannot be found or executed here, as the
    // errno of the failed exec, rather than as an exit status of the child.
    if (const int error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                         argv.data(), childEnvironment());
        error != 0)
        return error;
    // Our copy of the write end would keep EOF from ever arriving.
    writeEnd.reset();
    output = std::move(readEnd);
    return 0;
}

void* reapInTheBackground(void* pid) {
    while (::waitpid(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(pid)), nullptr, 0) < 0 &&
           errno == EINTR) {
    }
    return nullptr;
}

// Takes the zombie that `pidfd` leads to, if it is one by now.
bool collect(const UniqueFd& pidfd) {
    if (!pidfd.valid())
        return true;
    siginfo_t info;
    const int got = waitOn(pidfd.get(), WEXITED | WNOHANG, info);
    // Not yet, or taken: by us, or by whatever else reaps our children.
    return got != 0 || info.si_pid != 0;
}

bool isReady(std::span<const pollfd> fds, int fd) {
    return std::any_of(fds.begin(), fds.end(),
                       [fd](const pollfd& p) { return p.fd == fd && p.revents != 0; });
}

} // namespace

bool ChildResult::succeeded() const {
    const auto* exited = std::get_if<Exited>(&outcome);
    return exited && exited->code == 0 && readError == 0;
}

int waitOn(int pidfd, int options, siginfo_t& info) {
    info = {};
    int got = 0;
    while ((got = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options)) < 0 &&
           errno == EINTR) {
    }
    return got;
}

std::string describeFailure(const ChildResult& result) {
    std::string text = std::visit(
        [&](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Exited> || std::is_same_v<T, Killed>)
                return describeEnd(o);
            else if constexpr (std::is_same_v<T, Withdrawn>)
                return describeEnd(o.how);
            else if constexpr (std::is_same_v<T, NotStarted>)
                return "cannot start " + result.program + ": " + describeErrno(o.error);
            else
                return "cannot wait for " + result.program + ": " + describeErrno(o.error);
        },
        result.outcome);
    if (text.empty() && result.readError != 0)
        text = "cannot read the output of " + result.program + ": " + describeErrno(result.readError);
    return text;
}

Child::Child(EventLoop& loop, std::string program, Bond bond, OnEnd onEnd)
    : loop_(loop), registration_(loop.add(*this)), bond_(bond), onEnd_(std::move(onEnd)) {
    result_.program = std::move(program);
}

std::unique_ptr<Child> Child::start(EventLoop& loop, const std::string& program,
                                    const std::vector<std::string>& args, Bond bond, OnEnd onEnd) {
    std::unique_ptr<Child> child(new Child(loop, program, bond, std::move(onEnd)));
    if (const int error = spawnChild(program, args, bond, child->pid_, child->output_);
        error != 0) {
        child->result_.outcome = NotStarted{error};
    } else {
        child->running_ = true;
        // Readable the moment the child ends, so waits add no latency. A
        // kernel without pidfds (before Linux 5.3) cannot tell us that: the
        // child goes before it has done anything we would wait for.
        child->exited_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0)));
        if (!child->exited_.valid()) {
            const int pidfdError = errno;
            (void)::kill(child->pid_, SIGKILL);
            while (::waitpid(child->pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            child->running_ = false;
            child->output_.reset();
            child->result_.outcome = NotStarted{pidfdError};
        }
    }
    return child;
}

// The destructor runs on the owner's thread, which must not wait without a
// limit: a withdrawn child has kEndWait to end, all told. A tied one that
// ignored the withdrawal is killed with kKillWait of it left. One that cannot
// be signalled any more (a chain that pkexec runs as root, or a query that
// became root's between the withdrawal and the kill) must run to its end,
// and is still reaped: by a thread of its own, which the process's end may
// cut short harmlessly.
Child::~Child() {
    registration_.reset();
    if (!running_) {
        // Exited while its output was awaited: the zombie is ours alone.
        (void)collect(exited_);
        return;
    }
    output_.reset();
    const auto until = loop_.now() + kEndWait;
    const bool withdrawn = withdraw();
    const bool killable = withdrawn && bond_ == Bond::Tied;
    if (awaitExit(killable ? until - kKillWait : until))
        return;
    if (killable && ::kill(pid_, SIGKILL) == 0 && awaitExit(until))
        return;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return;
    pthread_t reaper;
    (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread's one argument carries the pid. Without a thread the child
    // stays a zombie until the process ends.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* const pid = reinterpret_cast<void*>(static_cast<std::intptr_t>(pid_));
    (void)::pthread_create(&reaper, &attributes, reapInTheBackground, pid);
    (void)::pthread_attr_destroy(&attributes);
}

// Polls the pidfd until `until` on the loop's clock and reaps the child if it
// exited; its result is no one's any more.
bool Child::awaitExit(EventLoop::Clock::time_point until) {
    const Deadline deadline = Deadline::at(until);
    for (;;) {
        pollfd exited{exited_.get(), POLLIN, 0};
        const int ready = ::poll(&exited, 1, pollTimeout(deadline, loop_.now()));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
        if (ready == 0)
            return false;
    }
    // Exited, or the pidfd cannot be polled: a non-blocking look either way.
    return collect(exited_);
}

bool Child::isWithdrawable() const {
    return running_ && !(bond_ == Bond::Detached && ::geteuid() == 0);
}

bool Child::withdraw() {
    if (!isWithdrawable())
        return false;
    if (::kill(pid_, SIGTERM) != 0)
        return false;
    withdrawn_ = true;
    return true;
}

Deadline Child::prepare(std::vector<pollfd>& fds) {
    if (ended_)
        return Deadline::none();
    if (output_.valid())
        fds.push_back({output_.get(), POLLIN, 0});
    // Once it has exited, its pidfd stays readable for as long as the zombie
    // is kept.
    if (running_)
        fds.push_back({exited_.get(), POLLIN, 0});
    // Not started, or reaped with its output closed: it ends now.
    if (!running_ && !output_.valid())
        return Deadline::now();
    if (outputDeadline_ && output_.valid())
        return Deadline::at(*outputDeadline_);
    return Deadline::none();
}

void Child::dispatch(std::span<const pollfd> fds, bool due) {
    if (!ended_ && advance(fds, due))
        end();
}

bool Child::advance(std::span<const pollfd> fds, bool due) {
    if (output_.valid() && isReady(fds, output_.get()))
        readOutput(kReadsPerTurn);
    if (running_ && isReady(fds, exited_.get()))
        learnExit();
    // The grace is the only deadline that prepare() gives while the output
    // is open.
    if (due && outputDeadline_)
        closeOutputAfterGrace();
    return !running_ && !output_.valid();
}

void Child::readOutput(int reads) {
    std::array<char, kReadChunk> chunk{};
    for (int i = 0; output_.valid() && i < reads; ++i) {
        const ssize_t got = ::read(output_.get(), chunk.data(), chunk.size());
        if (got > 0) {
            keep(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            output_.reset();
        } else if (errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            result_.readError = errno;
            output_.reset();
        }
    }
}

void Child::keep(const char* data, std::size_t size) {
    const std::size_t room = kMaxOutput - result_.output.size();
    const std::size_t taken = std::min(size, room);
    result_.output.append(data, taken);
    result_.dropped += size - taken;
}

// Learns how the process ended, once its pidfd said it has, and leaves it a
// zombie: reaped only once its end has been handed on (end()), so that a way
// out taken meanwhile still finds it and reports it (sys/way_out.h).
void Child::learnExit() {
    siginfo_t info;
    const int got = waitOn(exited_.get(), WEXITED | WNOHANG | WNOWAIT, info);
    if (got == 0 && info.si_pid == 0)
        return; // not yet: a spurious wake-up
    running_ = false;
    if (got != 0) {
        result_.outcome = Lost{errno};
        exited_.reset();
    } else {
        const auto how = endOf(info);
        const auto* exited = std::get_if<Exited>(&how);
        if (withdrawn_ && !(exited && exited->code == 0))
            result_.outcome = Withdrawn{how};
        else
            result_.outcome = std::visit([](auto h) -> Outcome { return h; }, how);
    }
    if (output_.valid())
        outputDeadline_ = loop_.now() + kOutputGrace;
}

// The process has exited and something it left behind still holds its
// stdout: what is in the pipe now is taken, the rest is not waited for.
void Child::closeOutputAfterGrace() {
    readOutput(kReadsPerTurn);
    output_.reset();
}

void Child::end() {
    ended_ = true;
    registration_.reset();
    // The callback may destroy this child: nothing of it is touched after.
    // The zombie goes once the callback has reported the end.
    const OnEnd onEnd = std::move(onEnd_);
    const UniqueFd zombie = std::move(exited_);
    if (onEnd)
        onEnd(std::move(result_));
    (void)collect(zombie);
}

} // namespace sys
