#include "ui/compat.h"
#include "ui/instance.h"
#include "ui/loop.h"
#include "ui/ui.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>
// Last: Xlib defines macros with common names (Bool, Status, None).
#include <X11/Xlib.h>

namespace ui {

namespace {

// The last error GLFW reported, for a one-line message.
std::string lastGlfwError;

// What the application wants done before a lost display ends the program.
const std::function<void()>* beforeDisplayLoss = nullptr;

// The signals that ask a program to end and that the loop reads.
sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&set, signal);
    return set;
}

void recordGlfwError(int, const char* description) {
    lastGlfwError = description ? description : "unknown error";
}

// Xlib's own handler for a lost display connection prints its message and
// calls exit(), which runs the GL driver's and the libraries' exit-time
// clean-up against a connection that no longer exists. Say what happened
// and end at once instead.
int onDisplayLost(Display*) {
    static constexpr char kMessage[] = "tovrik-control: lost the connection to the X server\n";
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
        // Nowhere left to report it.
    }
    // A switch that runs is waited for (it is no child of the display).
    if (beforeDisplayLoss && *beforeDisplayLoss)
        (*beforeDisplayLoss)();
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
// signalfd by the loop, where the window can see whether a task runs.
class Application::Signals : public detail::LoopSource {
  public:
    explicit Signals(Application& app) : app_(app) {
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
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signal = static_cast<int>(info.ssi_signo);
            // A second one while the window closes changes nothing.
            if (app_.endingSignal_ != 0)
                continue;
            if (!app_.closeGently_ || !app_.closeGently_())
                endBySignal(signal);
            app_.endingSignal_ = signal;
        }
    }

  private:
    Application& app_;
    int fd_ = -1;
};

void Application::watchEndingSignals() {
    if (signals_ || !ready_)
        return;
    signals_ = std::make_unique<Signals>(*this);
    loop_->add(signals_.get());
}

void Timers::startOneShot(Clock::duration delay, std::function<void()> onExpiry) {
    timers_.push_back({now_() + delay, started_++, std::move(onExpiry)});
}

std::optional<Timers::Clock::time_point> Timers::nextDeadline() const {
    if (timers_.empty())
        return std::nullopt;
    return std::min_element(timers_.begin(), timers_.end(),
                            [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; })
        ->deadline;
}

bool Timers::fireDue() {
    const auto current = now_();
    std::vector<Entry> due;
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const Entry& e) { return e.deadline > current; });
    std::move(split, timers_.end(), std::back_inserter(due));
    timers_.erase(split, timers_.end());
    std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    // A callback may start new timers; they wait for the next call.
    for (Entry& entry : due)
        entry.onExpiry();
    return !due.empty();
}

Application::Application() : loop_(std::make_unique<detail::EventLoop>(timers_)) {
    glfwSetErrorCallback(recordGlfwError);
    compat::preferX11();
    ready_ = glfwInit() == GLFW_TRUE;
    if (!ready_) {
        error_ = "cannot open the display: " + lastGlfwError;
        return;
    }
    if (!compat::hasX11Display()) {
        glfwTerminate();
        ready_ = false;
        error_ = "cannot open the display: no X11 display (GLFW chose another platform)";
        return;
    }
    // Process-wide; GLFW has opened its display and sets no handler of its own.
    XSetIOErrorHandler(onDisplayLost);
    beforeDisplayLoss = &beforeDisplayLoss_;
}

Application::~Application() {
    if (beforeDisplayLoss == &beforeDisplayLoss_)
        beforeDisplayLoss = nullptr;
    if (signals_)
        loop_->remove(signals_.get());
    if (claim_)
        loop_->remove(claim_.get());
    if (ready_)
        glfwTerminate();
}

Claim Application::claimDisplay(const std::string& name) {
    if (!ready_)
        return Claim::NoDisplay;
    auto outcome = detail::DisplayClaim::claim(name);
    if (outcome.owner) {
        if (claim_)
            loop_->remove(claim_.get());
        claim_ = std::move(outcome.owner);
        // Served by the loop, also while an action runs.
        loop_->add(claim_.get());
    }
    return outcome.claim;
}

const std::string& glfwErrorText() {
    return lastGlfwError;
}

} // namespace ui
