#include "ui/compat.h"
#include "ui/instance.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>
// Last: Xlib defines macros with common names (Bool, Status, None).
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

// What the application wants done before a lost display ends the program.
const std::function<void()>* displayLost = nullptr;

// The signals that ask a program to end and that the loop reads; one that
// the launcher left ignored (nohup, a shell's background job) stays so.
sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, signal);
    }
    return set;
}

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

// Xlib's own handler for a lost display connection prints its message and
// calls exit(), which runs the GL driver's and the libraries' exit-time
// clean-up against a connection that no longer exists. Say what happened
// and end at once instead.
int onLostDisplay(Display*) {
    static constexpr char kMessage[] = "tovrik-control: lost the connection to the X server\n";
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
        // Nowhere left to report it.
    }
    // A switch that runs is waited for (it is no child of the display).
    if (displayLost && *displayLost)
        (*displayLost)();
    // Unqualified, so that cppcheck sees that it does not return.
    _exit(1);
}

} // namespace

[[noreturn]] void endBySignal(int signal) {
    (void)std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(signal);
    // Only if the signal could not end us.
    _exit(128 + signal);
}

// SIGTERM, SIGHUP and SIGINT, blocked in every thread and read from a
// signalfd by the loop, where the controller decides what each one does.
class Application::Signals : public detail::LoopSource {
  public:
    explicit Signals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
        const sigset_t set = endingSignals();
        if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0)
            fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        // Without a signalfd the signals keep their default action.
        if (fd_ < 0)
            (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    ~Signals() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    int prepare(std::vector<pollfd>& fds) override {
        if (fd_ >= 0)
            fds.push_back({fd_, POLLIN, 0});
        return -1;
    }

    void dispatch(std::span<const pollfd> fds) override {
        if (fds.empty() || !(fds[0].revents & POLLIN))
            return;
        signalfd_siginfo info{};
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            onSignal_(static_cast<int>(info.ssi_signo));
    }

  private:
    std::function<void(int)> onSignal_;
    int fd_ = -1;
};

void Application::watchEndingSignals(std::function<void(int signal)> onSignal) {
    if (signals_ || !ready_)
        return;
    signals_ = std::make_unique<Signals>(std::move(onSignal));
    loop_.add(signals_.get());
}

void Application::onDisplayLost(std::function<void()> handler) {
    displayLost_ = std::move(handler);
}

Application::Application(Timers::Now now) : timers_(std::move(now)) {
    glfwSetErrorCallback(recordGlfwError);
    compat::preferX11();
    ready_ = glfwInit() == GLFW_TRUE;
    if (!ready_) {
        error_ = "cannot open the display: " + lastGlfwError;
        return;
    }
    // Every X11 call of the program needs an X display, which a GLFW that
    // chose another platform does not have.
    if (!compat::hasX11Display()) {
        glfwTerminate();
        ready_ = false;
        error_ = "cannot open the display: no X11 display (GLFW chose another platform)";
        return;
    }
    // Process-wide; GLFW has opened its display and sets no handler of its own.
    XSetIOErrorHandler(onLostDisplay);
    displayLost = &displayLost_;
}

Application::~Application() {
    if (displayLost == &displayLost_)
        displayLost = nullptr;
    if (signals_)
        loop_.remove(signals_.get());
    if (claim_)
        loop_.remove(claim_.get());
    if (ready_)
        glfwTerminate();
}

Claim Application::claimDisplay(const std::string& name) {
    if (!ready_)
        return Claim::NoDisplay;
    auto outcome = detail::DisplayClaim::claim(name);
    if (outcome.owner) {
        if (claim_)
            loop_.remove(claim_.get());
        claim_ = std::move(outcome.owner);
        // Served by the loop, also while an action runs.
        loop_.add(claim_.get());
    }
    return outcome.claim;
}

const std::string& glfwErrorText() {
    return lastGlfwError;
}

} // namespace ui
