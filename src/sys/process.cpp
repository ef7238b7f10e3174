#include "sys/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sys {

namespace {

// Made once, before any thread, and only read after.
std::vector<char*> childEnvironment_;
struct LaterVariable {
    std::string name;
    std::unique_ptr<char[]> entry; // "NAME=" and room for the value, in environ
};
std::vector<LaterVariable> laterVariables_;

bool isIgnored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

int openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Those below are open (before any thread), so the lowest free
        // descriptor, which open takes, is this one. Without close-on-exec:
        // the children's streams are these too.
        if (::open("/dev/null", O_RDWR) < 0)
            return errno;
    }
    return 0;
}

void setUpProcess(std::span<const std::string_view> laterVariables) {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : kEndingSignals) {
        if (!isIgnored(signal))
            sigaddset(&ending, signal);
    }
    (void)::pthread_sigmask(SIG_SETMASK, &ending, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGCHLD, SIG_DFL);

    childEnvironment_.clear();
    for (char** entry = environ; *entry != nullptr; ++entry)
        childEnvironment_.push_back(*entry);
    childEnvironment_.push_back(nullptr);

    for (const std::string_view name : laterVariables) {
        std::string key(name);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread.
        if (const char* value = std::getenv(key.c_str()); value != nullptr && *value != '\0')
            continue;
        LaterVariable variable{key, std::make_unique<char[]>(name.size() + 1 + kLaterValueSize)};
        std::copy(name.begin(), name.end(), variable.entry.get());
        variable.entry[name.size()] = '=';
        // putenv keeps the buffer itself in environ, where it is later
        // written in place.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread.
        if (::putenv(variable.entry.get()) == 0)
            laterVariables_.push_back(std::move(variable));
    }
}

char* const* childEnvironment() {
    return childEnvironment_.empty() ? environ : childEnvironment_.data();
}

bool setLaterVariable(std::string_view name, std::string_view value) {
    const auto found = std::find_if(laterVariables_.begin(), laterVariables_.end(),
                                    [name](const LaterVariable& v) { return v.name == name; });
    if (found == laterVariables_.end() || value.size() >= kLaterValueSize ||
        value.find('\0') != std::string_view::npos)
        return false;
    // The name and its '=' never change: another thread's getenv of another
    // name reads no further.
    char* const start = found->entry.get() + name.size() + 1;
    std::copy(value.begin(), value.end(), start);
    start[value.size()] = '\0';
    return true;
}

int pendingEndingSignal() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0)
        return 0;
    for (const int signal : kEndingSignals) {
        if (sigismember(&pending, signal) == 1)
            return signal;
    }
    return 0;
}

void endBySignal(int signal) {
    (void)std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(signal);
    // Only if the signal could not end us.
    _exit(128 + signal);
}

} // namespace sys
