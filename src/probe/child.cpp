#include "probe/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace {

constexpr std::size_t kReadChunk = 65536;
// How often the loop looks at a child on a kernel without pidfds.
constexpr int kPollWithoutPidfd = 50;
// Reads per turn of the loop: a chatty child must not hold up the window.
constexpr int kReadsPerTurn = 16;

// glibc's own English text: strerror's follows LC_MESSAGES, and the
// failure line on stdout is the same in every locale.
std::string describeErrno(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? text : "Unknown error " + std::to_string(error);
}

std::string startError(const std::string& program, int error) {
    return "cannot start " + program + ": " + describeErrno(error);
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigdescr_np(signal);
        return "killed by signal " + std::to_string(signal) + " (" +
               (name ? name : "unknown signal") + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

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

// Starts `program` with stdout into a pipe. Returns an empty text and fills
// `pid` and `output`, or returns the start error.
std::string spawnChild(const std::string& program, const std::vector<std::string>& args, Bond bond,
                       pid_t& pid, UniqueFd& output) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return startError(program, errno);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Started with fd 2 closed, our stderr is nothing, or the pipe itself:
    // the child's goes to /dev/null then.
    const bool shareStderr = ::fcntl(STDERR_FILENO, F_GETFD) != -1 &&
                             readEnd.get() != STDERR_FILENO && writeEnd.get() != STDERR_FILENO;

    SpawnSetup setup;
    if (const int error = setup.prepare(writeEnd.get(), shareStderr, bond); error != 0)
        return startError(program, error);
    // Only an ignored disposition is passed on through exec.
    if (bond == Bond::Detached)
        (void)std::signal(SIGPIPE, SIG_IGN);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
    argv.push_back(nullptr);

    // glibc reports a program that cannot be found or executed here, as the
    // errno of the failed exec, rather than as an exit status of the child.
    if (const int error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                         argv.data(), environ);
        error != 0)
        return startError(program, error);
    // Our copy of the write end would keep EOF from ever arriving.
    writeEnd.reset();
    output = std::move(readEnd);
    return {};
}

} // namespace

void resetInheritedSignals() {
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

Child::Child(events::EventLoop& loop, std::string program, Bond bond, OnEnd onEnd)
    : loop_(loop), program_(std::move(program)), bond_(bond), onEnd_(std::move(onEnd)) {}

std::unique_ptr<Child> Child::start(events::EventLoop& loop, const std::string& program,
                                    const std::vector<std::string>& args, Bond bond, OnEnd onEnd) {
    std::unique_ptr<Child> child(new Child(loop, program, bond, std::move(onEnd)));
    // An ignored SIGCHLD has the kernel reap the child unseen: whatever we
    // inherited, we wait for our children ourselves.
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        (void)std::signal(SIGCHLD, SIG_DFL);
    child->result_.error = spawnChild(program, args, bond, child->pid_, child->output_);
    if (child->result_.error.empty()) {
        // Read without ever blocking the loop.
        (void)::fcntl(child->output_.get(), F_SETFL,
                      ::fcntl(child->output_.get(), F_GETFL) | O_NONBLOCK);
        // Readable the moment the child ends, so waits add no latency.
        child->exited_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0)));
    } else {
        child->reaped_ = true;
    }
    loop.add(child.get());
    return child;
}

Child::~Child() {
    loop_.remove(this);
    if (reaped_)
        return;
    // No reader for its stdout, withdrawn if it still may be, and reaped
    // once it has ended.
    output_.reset();
    (void)withdraw();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool Child::withdraw() {
    if (reaped_ || (bond_ == Bond::Detached && ::geteuid() == 0))
        return false;
    return ::kill(pid_, SIGTERM) == 0;
}

int Child::prepare(std::vector<pollfd>& fds) {
    if (ended_)
        return -1;
    // A child that could not start ends at once.
    if (reaped_)
        return 0;
    if (output_.valid())
        fds.push_back({output_.get(), POLLIN, 0});
    if (exited_.valid()) {
        fds.push_back({exited_.get(), POLLIN, 0});
        return -1;
    }
    return kPollWithoutPidfd;
}

void Child::dispatch(std::span<const pollfd> /*fds*/) {
    if (ended_)
        return;
    if (!reaped_) {
        readOutput();
        if (output_.valid() || !hasExited())
            return;
        reap();
    }
    end();
}

void Child::readOutput() {
    std::string chunk(kReadChunk, '\0');
    for (int reads = 0; output_.valid() && reads < kReadsPerTurn; ++reads) {
        const ssize_t got = ::read(output_.get(), chunk.data(), chunk.size());
        if (got > 0) {
            result_.output.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            output_.reset();
        } else if (errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            readError_ = errno;
            output_.reset();
        }
    }
}

bool Child::hasExited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid_;
}

void Child::reap() {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exited_.reset();
    if (got != pid_)
        result_.error = "cannot wait for " + program_ + ": " + describeErrno(errno);
    else
        result_.error = describeWaitStatus(status);
    if (result_.error.empty() && readError_ != 0)
        result_.error = "cannot read the output of " + program_ + ": " + describeErrno(readError_);
}

void Child::end() {
    ended_ = true;
    loop_.remove(this);
    // The callback may destroy this child: nothing of it is touched after.
    const OnEnd onEnd = std::move(onEnd_);
    if (onEnd)
        onEnd(std::move(result_));
}

void Child::waitForEnd() {
    if (ended_)
        return;
    if (!reaped_) {
        // Blocking now: the loop no longer turns.
        (void)::fcntl(output_.get(), F_SETFL, ::fcntl(output_.get(), F_GETFL) & ~O_NONBLOCK);
        while (output_.valid())
            readOutput();
        reap();
    }
    end();
}
