#include "probe/process.h"

#include "probe/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>

namespace {

// How long the runner waits for the child at a stretch before it calls the
// caller's hook: short enough for a window to stay responsive.
constexpr std::chrono::milliseconds kWaitSlice{10};
constexpr std::size_t kReadChunk = 65536;
// How often a caller's loop looks at a child on a kernel without pidfds.
constexpr int kPollWithoutPidfd = 50;
// Reads per advance(): a chatty child must not hold up the caller's loop.
constexpr int kReadsPerAdvance = 16;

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

// A started child and the read end of its stdout. Should the caller's hook
// throw, the destructor still closes the pipe (so a writing child is not
// stuck) and reaps the child.
class Child {
  public:
    // A pidfd becomes readable the moment the child ends, so waits on it
    // add no latency; old kernels have none.
    Child(pid_t pid, UniqueFd output)
        : pid_(pid), output_(std::move(output)),
          exited_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        output_.reset();
        if (!reaped_) {
            int status = 0;
            waitFor(0, status);
        }
    }

    // Reads stdout until EOF, after what advance() took already. Returns 0
    // or the errno of a failed read.
    int readAll(std::string& output, const WaitHook& whileWaiting, bool hookAtOnce = true) {
        output = std::move(collected_);
        if (readError_ != 0)
            return readError_;
        std::string chunk(kReadChunk, '\0');
        auto lastCall = std::chrono::steady_clock::now();
        const int timeout = whileWaiting ? static_cast<int>(kWaitSlice.count()) : -1;
        int error = 0;
        // The caller's first turn comes at once: it may prepare while the
        // child starts up rather than after a short child has ended. A
        // caller that knows the child has ended already skips it.
        if (whileWaiting && hookAtOnce)
            whileWaiting();
        while (output_.valid()) {
            pollfd ready{output_.get(), POLLIN, 0};
            const int events = ::poll(&ready, 1, timeout);
            if (events < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (events > 0) {
                const ssize_t got = ::read(output_.get(), chunk.data(), chunk.size());
                if (got > 0)
                    output.append(chunk.data(), static_cast<std::size_t>(got));
                else if (got == 0)
                    output_.reset();
                else if (errno != EINTR && errno != EAGAIN) {
                    error = errno;
                    break;
                }
            }
            // A chatty child must not starve the hook either.
            const auto now = std::chrono::steady_clock::now();
            if (whileWaiting && (events == 0 || now - lastCall >= kWaitSlice)) {
                whileWaiting();
                lastCall = std::chrono::steady_clock::now();
            }
        }
        output_.reset();
        return error;
    }

    // Waits for the child to end, calling the hook meanwhile: it may have
    // closed its stdout long before it exits. Returns 0 or the errno of
    // waitpid, with the wait status in `status`.
    int wait(const WaitHook& whileWaiting, int& status) {
        if (!whileWaiting)
            return waitFor(0, status);
        // Without a pidfd, sleep in short steps.
        const UniqueFd& exited = exited_;
        for (;;) {
            const int error = waitFor(WNOHANG, status);
            if (error != 0 || reaped_)
                return error;
            if (exited.valid()) {
                pollfd ready{exited.get(), POLLIN, 0};
                if (::poll(&ready, 1, static_cast<int>(kWaitSlice.count())) > 0)
                    continue;
            } else {
                ::poll(nullptr, 0, 1);
                if (std::chrono::steady_clock::now() - lastCall_ < kWaitSlice)
                    continue;
            }
            whileWaiting();
            lastCall_ = std::chrono::steady_clock::now();
        }
    }

    pid_t pid() const { return pid_; }

    int waitDescriptors(std::vector<int>& fds) const {
        if (output_.valid())
            fds.push_back(output_.get());
        if (exited_.valid())
            fds.push_back(exited_.get());
        return exited_.valid() ? -1 : kPollWithoutPidfd;
    }

    // Takes what the child has written so far without blocking; true once
    // its stdout is closed and it has exited (unreaped).
    bool advance() {
        std::string chunk(kReadChunk, '\0');
        for (int reads = 0; output_.valid() && reads < kReadsPerAdvance; ++reads) {
            pollfd ready{output_.get(), POLLIN, 0};
            const int events = ::poll(&ready, 1, 0);
            if (events == 0 || (events < 0 && errno == EINTR))
                break;
            const ssize_t got = events > 0 ? ::read(output_.get(), chunk.data(), chunk.size()) : -1;
            if (got > 0) {
                collected_.append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                output_.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                readError_ = errno;
                output_.reset();
            }
        }
        return !output_.valid() && hasExited();
    }

    // SIGTERM, keeping the pipe: a child that runs on is still read.
    bool withdraw() const { return !reaped_ && ::kill(pid_, SIGTERM) == 0; }

    // Whether the child has exited, without reaping it.
    bool hasExited() const {
        if (reaped_)
            return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // Asks a child that is no longer wanted to end: no reader for its stdout,
    // and SIGTERM. A child that has become another user's program (pkexec
    // after the authentication) refuses the signal and runs to its end.
    void stop() {
        output_.reset();
        if (!reaped_)
            (void)::kill(pid_, SIGTERM);
    }

  private:
    int waitFor(int options, int& status) {
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, options);
            if (got == pid_) {
                reaped_ = true;
                return 0;
            }
            if (got == 0)
                return 0;
            if (errno != EINTR) {
                // Only possible when someone else reaped it (SIGCHLD ignored).
                reaped_ = true;
                return errno;
            }
        }
    }

    pid_t pid_;
    UniqueFd output_;
    UniqueFd exited_;
    std::string collected_;
    int readError_ = 0;
    std::chrono::steady_clock::time_point lastCall_ = std::chrono::steady_clock::now();
    bool reaped_ = false;
};

// Starts `program` with stdout into a pipe. Returns an empty text and fills
// `pid` and `output`, or returns the start error.
std::string spawnChild(const std::string& program, const std::vector<std::string>& args,
                       Bond bond, pid_t& pid, UniqueFd& output) {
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

// Reads the child's stdout to EOF, reaps it and describes how it ended.
ProcessResult finishChild(Child& child, const std::string& program, const WaitHook& whileWaiting,
                          bool hookAtOnce) {
    ProcessResult result;
    const int readError = child.readAll(result.output, whileWaiting, hookAtOnce);
    int status = 0;
    if (const int waitError = child.wait(whileWaiting, status); waitError != 0)
        result.error = "cannot wait for " + program + ": " + describeErrno(waitError);
    else
        result.error = describeWaitStatus(status);
    if (result.error.empty() && readError != 0)
        result.error = "cannot read the output of " + program + ": " + describeErrno(readError);
    return result;
}

} // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const WaitHook& whileWaiting) {
    pid_t pid = 0;
    UniqueFd output;
    if (std::string error = spawnChild(program, args, Bond::Tied, pid, output); !error.empty())
        return {"", std::move(error)};
    Child child(pid, std::move(output));
    return finishChild(child, program, whileWaiting, true);
}

struct PendingProcess::Running {
    Running(pid_t pid, UniqueFd output) : child(pid, std::move(output)) {}
    Child child;
};

PendingProcess::PendingProcess(std::string program, std::unique_ptr<Running> running,
                               std::string error)
    : program_(std::move(program)), running_(std::move(running)), startError_(std::move(error)) {}

PendingProcess::PendingProcess(PendingProcess&& other) noexcept = default;

PendingProcess& PendingProcess::operator=(PendingProcess&& other) noexcept {
    if (this != &other) {
        if (running_)
            running_->child.stop();
        program_ = std::move(other.program_);
        running_ = std::move(other.running_); // the old child is reaped here
        startError_ = std::move(other.startError_);
    }
    return *this;
}

PendingProcess::~PendingProcess() {
    // Child's destructor reaps it once it has ended.
    if (running_)
        running_->child.stop();
}

int PendingProcess::pid() const {
    return running_ ? running_->child.pid() : 0;
}

bool PendingProcess::hasEnded() const {
    return running_ && running_->child.hasExited();
}

ProcessResult PendingProcess::finish(const WaitHook& whileWaiting) && {
    if (!running_)
        return {"", startError_.empty() ? "no child to wait for" : startError_};
    // A child that has already ended owes the caller no turn: what it wrote
    // is in the pipe.
    const bool hookAtOnce = !running_->child.hasExited();
    ProcessResult result = finishChild(running_->child, program_, whileWaiting, hookAtOnce);
    running_.reset();
    return result;
}

int PendingProcess::waitDescriptors(std::vector<int>& fds) const {
    return running_ ? running_->child.waitDescriptors(fds) : 0;
}

bool PendingProcess::advance() {
    return !running_ || running_->child.advance();
}

bool PendingProcess::withdraw() {
    return running_ && running_->child.withdraw();
}

PendingProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                            Bond bond) {
    pid_t pid = 0;
    UniqueFd output;
    if (std::string error = spawnChild(program, args, bond, pid, output); !error.empty())
        return {program, nullptr, std::move(error)};
    return {program, std::make_unique<PendingProcess::Running>(pid, std::move(output)), {}};
}
