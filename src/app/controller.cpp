#include "app/controller.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#ifndef TOVRIK_VERSION
#error "the build defines TOVRIK_VERSION, the project's version"
#endif

const std::vector<std::string> kTurnOffCommands = {"deepin-immutable-writable enable -d /usr -y",
                                                   "deepin-immutable-writable status"};
const std::vector<std::string> kTurnOnCommands = {"deepin-immutable-writable disable -y",
                                                  "deepin-immutable-writable status"};

namespace {

using i18n::markText;
using i18n::tr;

// TRANSLATORS: the msgids of the window are its Simplified Chinese texts;
// each translation uses its own language's punctuation.
constexpr const char* kEnableText = markText("一键关闭Tovrik系统");
constexpr const char* kDisableText = markText("一键开启Tovrik系统");
// TRANSLATORS: followed by the system's version, as in /etc/os-release.
constexpr const char* kVersionPrefix = markText("系统版本: ");
// TRANSLATORS: after a switch, followed by a state that the tool reported
// which is neither on nor off, untranslated (e.g. Unknown).
constexpr const char* kStatusPrefix = markText("状态: ");
constexpr const char* kStartupOff = markText("状态：已关闭");
constexpr const char* kStartupOn = markText("状态：已开启");
constexpr const char* kStartupUnknown = markText("状态：无法检测");
constexpr const char* kSwitchedOff = markText("状态: 已关闭Tovrik系统");
constexpr const char* kSwitchedOn = markText("状态: 已开启Tovrik系统");
// The failure line's prefix: as it is on stdout, and translated in the
// window.
// TRANSLATORS: followed by why the command failed, untranslated (e.g.
// exit status 127).
constexpr const char* kFailurePrefix = markText("命令执行失败: ");

// Every fixed text the window can show at the normal size, for the font
// atlas: translated before the window is made.
constexpr const char* kKnownTexts[] = {kSwitchedOff,    kSwitchedOn,    kStartupOff, kStartupOn,
                                       kStartupUnknown, kVersionPrefix, kEnableText, kDisableText};

// TRANSLATORS: --help's text; the options and the command stay as they are.
constexpr const char* kUsage =
    markText("Usage: tovrik-control [--help | --version]\n"
             "\n"
             "Shows whether the deepin Tovrik system is on or off and switches it with one\n"
             "click, running deepin-immutable-writable as administrator through pkexec.\n"
             "One window per display: starting it again brings that window to the front.\n"
             "\n"
             "  --help     print this help and exit\n"
             "  --version  print the version and exit\n"
             "\n"
             "Other arguments are ignored. See tovrik-control(1).\n");

// Written at once: stdout is often a pipe or a file, where it would otherwise
// sit in the buffer until the program ends.
void printFailure(const std::string& error) {
    const std::string line = failureLine(error) + "\n";
    // Nothing is left to tell should stdout itself fail.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

void showFailure(const sys::ChildResult& run, ui::Text& hintText, ui::Timers& timers) {
    if (isDismissed(run))
        return;
    hintText.setText(getShownFailureLine(sys::describeFailure(run)));
    hintText.show();
    timers.startOneShot(kNoticeDuration, [&hintText] { hintText.hide(); });
}

} // namespace

std::optional<std::string> getCommandLineText(std::span<char* const> args) {
    for (std::string_view arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
        if (arg == "--help")
            return tr(kUsage);
        if (arg == "--version")
            return std::string("tovrik-control ") + TOVRIK_VERSION + "\n";
    }
    return std::nullopt;
}

std::string getStartupStatusText(const std::string& state) {
    if (state == "true")
        return tr(kStartupOff);
    if (state == "false")
        return tr(kStartupOn);
    return tr(kStartupUnknown);
}

std::string getSwitchStatusText(const std::string& state) {
    if (state == "true")
        return tr(kSwitchedOff);
    if (state == "false")
        return tr(kSwitchedOn);
    return tr(kStatusPrefix) + state;
}

std::string failureLine(const std::string& error) {
    return kFailurePrefix + error;
}

std::string getShownFailureLine(const std::string& error) {
    return tr(kFailurePrefix) + error;
}

std::unique_ptr<sys::Child> runCommand(sys::EventLoop& loop,
                                       const std::vector<std::string>& commandLines,
                                       std::function<void(CommandResult)> onEnd,
                                       const std::string& pkexec) {
    return startCommandChain(
        loop, commandLines,
        [onEnd = std::move(onEnd)](CommandResult result) {
            if (!result.run.succeeded())
                printFailure(sys::describeFailure(result.run));
            onEnd(std::move(result));
        },
        pkexec);
}

sys::WayOutWatch watchQueryOnExit(const sys::Child& query) {
    return sys::WayOutWatch(query, false);
}

sys::WayOutWatch watchChainOnExit(const sys::Child& chain) {
    return sys::WayOutWatch(chain, true, kFailurePrefix);
}

void updateStatus(const std::string& stat, ui::Label& statusLabel, ui::Text& hintText,
                  std::string& lastStatus, ui::Timers& timers) {
    if (stat == lastStatus)
        return;
    lastStatus = stat;
    // The window redraws whatever changed in its elements.
    statusLabel.setText(getSwitchStatusText(stat));
    hintText.setText(tr(kChangeNotice));
    hintText.show();
    // Never cancelled nor restarted: the first timer to fire hides the notice.
    timers.startOneShot(kNoticeDuration, [&hintText] { hintText.hide(); });
}

void applySwitchResult(const CommandResult& result, ui::Label& statusLabel, ui::Text& hintText,
                       std::string& lastStatus, ui::Timers& timers) {
    const std::string& stat = result.state;
    // Telling the user to restart after a chain that switched nothing would
    // report a failure as a success.
    if (!result.run.succeeded() && (stat == "Unknown" || stat == lastStatus)) {
        showFailure(result.run, hintText, timers);
        return;
    }
    updateStatus(stat, statusLabel, hintText, lastStatus, timers);
}

Controller::Controller(ui::Application& myApp, SystemFiles system)
    : myApp(myApp), system_(std::move(system)), noticeTimers_(myApp.loop()) {}

// A child still running (start-up failed after the query began) is withdrawn
// and reaped by its own destructor.
Controller::~Controller() {
    myApp.onShowRequest({});
}

Controller::Start Controller::start() {
    // Before any child: a second start on this display only asks the first
    // one to show its window.
    if (myApp.claimDisplay(kAppId) == ui::Claim::AlreadyRunning)
        return Start::AlreadyRunning;
    myApp.onShowRequest([this](unsigned long timestamp) { onShowRequest(timestamp); });

    // The state query starts first, so that pkexec asks for the
    // authentication and the tool runs while the window, its OpenGL context
    // and the fonts are made. It is a source of the loop; its end fills the
    // window and shows it, so the window never shows before the query ends.
    running_ = getTovrikStatus(
        myApp.loop(), [this](const StatusResult& status) { onStatusQueried(status); },
        system_.pkexec);
    exitWatch_ = watchQueryOnExit(*running_);

    // The window, hidden, with the glyphs of every text it can show
    // rasterised while its OpenGL context is created.
    std::vector<std::string> normalTexts;
    std::transform(std::begin(kKnownTexts), std::end(kKnownTexts), std::back_inserter(normalTexts),
                   [](const char* text) { return tr(text); });
    const std::string notice = tr(kChangeNotice);
    const std::string failure = getShownFailureLine("exit status 0123456789");
    std::vector<ui::KnownText> knownTexts{{notice, kNoticeTextSize}, {failure, kNoticeTextSize}};
    std::transform(normalTexts.begin(), normalTexts.end(), std::back_inserter(knownTexts),
                   [](const std::string& text) {
                       return ui::KnownText{text, std::nullopt};
                   });
    myWindow = std::make_unique<ui::Window>(myApp, tr(kWindowTitle), kAppId, knownTexts,
                                            i18n::textHanVariant());
    if (myApp.isReady() && !myWindow->isOpen()) {
        error_ = myWindow->error();
        return Start::Failed;
    }
    myWindow->resize(450, 450);
    myWindow->centerOnScreen();
    myWindow->onCloseRequest([this] { leave(Phase::Closed); });

    statusLabel = std::make_shared<ui::Label>();
    versionLabel =
        std::make_shared<ui::Label>(tr(kVersionPrefix) + getSystemVersion(system_.releaseFile));
    hintText = std::make_shared<ui::Text>();
    hintText->setColor(kNoticeColor);
    hintText->setSize(kNoticeTextSize);
    hintText->hide();
    return Start::Running;
}

// The rest of start-up, once the query has ended: the state line, lastStatus,
// the buttons, the box, the version gate, and the window shown. A failed
// query shows as undetectable.
void Controller::onStatusQueried(const StatusResult& status) {
    ended();
    // An ending signal came while the user authenticated: the request was
    // withdrawn and there is nothing to show.
    if (phase_ != Phase::Querying) {
        myApp.quit();
        return;
    }
    statusLabel->setText(getStartupStatusText(status.state));
    lastStatus = status.state;
    enableBtn = std::make_shared<ui::Button>(tr(kEnableText),
                                             [this] { runSwitch(enableBtn, kTurnOffCommands); });
    disableBtn = std::make_shared<ui::Button>(tr(kDisableText),
                                              [this] { runSwitch(disableBtn, kTurnOnCommands); });
    content = std::make_shared<ui::VBox>();
    content->add(statusLabel);
    content->add(versionLabel);
    content->add(enableBtn);
    content->add(disableBtn);
    content->add(hintText);
    // The gate reads the release file again.
    if (!isVersionAtLeast25(system_.releaseFile)) {
        enableBtn->setDisabled(true);
        disableBtn->setDisabled(true);
    }
    myWindow->setContent(content);
    myWindow->show();
    phase_ = Phase::Idle;
}

// A button's action: its chain runs as a child of the loop, the window busy
// meanwhile; a tap while a child runs does nothing.
void Controller::runSwitch(const std::shared_ptr<ui::Button>& button,
                           const std::vector<std::string>& commandLines) {
    if (phase_ != Phase::Idle)
        return;
    phase_ = Phase::Switching;
    myWindow->setBusy(button.get());
    running_ = runCommand(
        myApp.loop(), commandLines, [this](const CommandResult& stat) { onSwitchEnded(stat); },
        system_.pkexec);
    exitWatch_ = watchChainOnExit(*running_);
}

void Controller::onSwitchEnded(const CommandResult& stat) {
    ended();
    // The window went while the chain ran: its outcome went to stdout only.
    if (phase_ != Phase::Switching) {
        myApp.quit();
        return;
    }
    applySwitchResult(stat, *statusLabel, *hintText, lastStatus, noticeTimers_);
    myWindow->setBusy(nullptr);
    phase_ = Phase::Idle;
}

// A later start of the program on this display. A window closed while its
// chain finishes comes back, busy until the chain has ended, and then stays:
// the user opened it again.
void Controller::onShowRequest(unsigned long timestamp) {
    switch (phase_) {
    case Phase::Querying: // it comes up on top when the query has ended
    case Phase::Ending:
        return;
    case Phase::Closed:
        phase_ = Phase::Switching;
        myWindow->show();
        return;
    case Phase::Idle:
    case Phase::Switching:
        myWindow->raise(timestamp);
        return;
    }
}

void Controller::endBySignal(int signal) {
    if (endingSignal_ != 0)
        return;
    endingSignal_ = signal;
    leave(Phase::Ending);
}

// The window goes, whatever asked for it. With nothing running the loop
// stops. Otherwise the child is withdrawn if it still may be (pkexec waiting
// for the authentication, whose dialog goes with it) and else runs to its
// end, which stops the loop.
void Controller::leave(Phase next) {
    if (!running_) {
        myApp.quit();
        return;
    }
    if (phase_ != Phase::Ending)
        phase_ = next;
    myWindow->hide();
    (void)running_->withdraw();
}

// The child has ended: a way out has nothing left to do about it.
void Controller::ended() {
    exitWatch_ = {};
    running_.reset();
}
