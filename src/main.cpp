#include "control.h"

#include "i18n.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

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
// The failure line as the window shows it; stdout keeps failureLine()'s.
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

void updateStatus(const std::string& stat, ui::Label& statusLabel, ui::Text& hintText,
                  std::string& lastStatus, ui::Timers& timers) {
    if (stat == lastStatus)
        return;
    lastStatus = stat;
    statusLabel.setText(getSwitchStatusText(stat));
    hintText.setText(tr(kChangeNotice));
    hintText.show();
    // Never cancelled nor restarted: the first timer to fire hides the notice.
    timers.startOneShot(kNoticeDuration, [&hintText] { hintText.hide(); });
}

std::string getShownFailureLine(const std::string& error) {
    return tr(kFailurePrefix) + error;
}

void showFailure(const std::string& error, ui::Text& hintText, ui::Timers& timers) {
    if (error == kDismissedError)
        return;
    hintText.setText(getShownFailureLine(error));
    hintText.show();
    timers.startOneShot(kNoticeDuration, [&hintText] { hintText.hide(); });
}

void applySwitchResult(const CommandResult& result, ui::Label& statusLabel, ui::Text& hintText,
                       std::string& lastStatus, ui::Timers& timers) {
    const std::string& stat = result.state;
    // A chain that failed without printing a report (refused
    // authentication, a failing first command) switched nothing that we
    // know of: telling the user to restart would report a failure as a
    // success. It says what failed instead, as it does when the report
    // shows the state unchanged.
    if (!result.succeeded && (stat == "Unknown" || stat == lastStatus)) {
        showFailure(result.error, hintText, timers);
        return;
    }
    updateStatus(stat, statusLabel, hintText, lastStatus, timers);
}

namespace {

// A switch's chain while it runs: the window's loop waits on it. Its
// failure line goes to stdout the moment it ends, whether or not the window
// is still there to show the outcome.
class SwitchTask : public ui::Task {
  public:
    using Apply = std::function<void(const CommandResult&)>;
    SwitchTask(PendingCommand chain, Apply apply)
        : chain_(std::move(chain)), apply_(std::move(apply)) {}

    int waitDescriptors(std::vector<int>& fds) override { return chain_.waitDescriptors(fds); }
    bool advance() override {
        if (!result_ && chain_.advance())
            result_ = std::move(chain_).collect();
        return result_.has_value();
    }
    void waitForEnd() override {
        if (!result_)
            result_ = std::move(chain_).collect();
    }
    void finish() override {
        if (result_)
            apply_(*result_);
    }
    // pkexec still waiting for the authentication takes SIGTERM and drops
    // its request; once authorised it runs as root, refuses the signal, and
    // the chain runs to its end.
    void withdraw() override { (void)chain_.withdraw(); }

  private:
    PendingCommand chain_;
    Apply apply_;
    std::optional<CommandResult> result_;
};

} // namespace

ui::TaskAction makeSwitchAction(std::vector<std::string> commandLines,
                                std::shared_ptr<ui::Label> statusLabel,
                                std::shared_ptr<ui::Text> hintText,
                                std::shared_ptr<std::string> lastStatus, ui::Timers& timers,
                                std::string pkexec) {
    // The parameters are the closure's own copies: moved in, not copied again.
    return {[commandLines = std::move(commandLines), statusLabel = std::move(statusLabel),
             hintText = std::move(hintText), lastStatus = std::move(lastStatus), &timers,
             pkexec = std::move(pkexec)]() -> std::unique_ptr<ui::Task> {
        return std::make_unique<SwitchTask>(
            startCommand(commandLines, pkexec),
            [statusLabel, hintText, lastStatus, &timers](const CommandResult& result) {
                applySwitchResult(result, *statusLabel, *hintText, *lastStatus, timers);
            });
    }};
}

std::shared_ptr<ui::VBox> buildContent(ui::Timers& timers, const WaitHook& whileWaiting,
                                       PendingStatus query, const std::string& releaseFile,
                                       const std::string& pkexec) {
    auto statusLabel = std::make_shared<ui::Label>();

    auto versionLabel =
        std::make_shared<ui::Label>(tr(kVersionPrefix) + getSystemVersion(releaseFile));

    auto hintText = std::make_shared<ui::Text>();
    hintText->setColor(kNoticeColor);
    hintText->setSize(kNoticeTextSize);
    hintText->hide();

    // The query, started before the window was made, asks for
    // authentication before the window is ever shown; start-up waits for its
    // end here. A failed query shows as undetectable.
    StatusResult status = std::move(query).collect(whileWaiting);

    statusLabel->setText(getStartupStatusText(status.state));

    auto lastStatus = std::make_shared<std::string>(status.state);

    auto enableBtn = std::make_shared<ui::Button>(
        tr(kEnableText),
        makeSwitchAction(kTurnOffCommands, statusLabel, hintText, lastStatus, timers, pkexec));
    auto disableBtn = std::make_shared<ui::Button>(
        tr(kDisableText),
        makeSwitchAction(kTurnOnCommands, statusLabel, hintText, lastStatus, timers, pkexec));

    auto content = std::make_shared<ui::VBox>();
    content->add(statusLabel);
    content->add(versionLabel);
    content->add(enableBtn);
    content->add(disableBtn);
    content->add(hintText);

    // The gate reads the release file again.
    if (!isVersionAtLeast25(releaseFile)) {
        enableBtn->setDisabled(true);
        disableBtn->setDisabled(true);
    }
    return content;
}

namespace {

// The window's whole life; `endingSignal` tells the signal that closed it.
int runWindow(int& endingSignal) {
    ui::Application myApp;
    // Before any thread: a signal that comes while a switch runs closes the
    // window and lets the switch end.
    myApp.watchEndingSignals();
    if (!myApp.isReady()) {
        // No display: nothing is run, no authentication asked for.
        (void)std::fprintf(stderr, "tovrik-control: %s\n", myApp.error().c_str());
        return 1;
    }
    // Before any child process: a second start on this display only brings
    // the first one's window to the front.
    if (myApp.claimDisplay(kAppId) == ui::Claim::AlreadyRunning)
        return 0;
    // The display is usable and ours: the state query's child starts now,
    // so that pkexec and the tool run while the window, its OpenGL context
    // and the fonts are made. Should the window fail, the query is withdrawn
    // and reaped on the way out.
    PendingStatus query = startTovrikStatus();

    // The fonts are rasterised while the OpenGL context is created, for the
    // texts as the catalog gives them.
    std::vector<ui::KnownText> knownTexts;
    std::transform(std::begin(kKnownTexts), std::end(kKnownTexts), std::back_inserter(knownTexts),
                   [](const char* text) {
                       return ui::KnownText{tr(text), std::nullopt};
                   });
    knownTexts.push_back({tr(kChangeNotice), kNoticeTextSize});
    const std::string failureTexts = getShownFailureLine("exit status 0123456789");
    knownTexts.push_back({failureTexts, kNoticeTextSize});
    ui::Window myWindow(myApp, tr(kWindowTitle), kAppId, knownTexts, i18n::textHanVariant());
    if (!myWindow.isOpen()) {
        (void)std::fprintf(stderr, "tovrik-control: %s\n", myWindow.error().c_str());
        return 1;
    }
    myWindow.resize(450, 450);
    myWindow.centerOnScreen();

    auto content = buildContent(
        myApp.timers(), [&myWindow] { myWindow.keepAlive(); }, std::move(query));

    myWindow.setContent(content);
    myWindow.showAndRun();
    endingSignal = myApp.endingSignal();
    return 0;
}

} // namespace

int runControlWindow() {
    int endingSignal = 0;
    const int status = runWindow(endingSignal);
    // Closed by a signal: once everything is down, the program ends by it
    // as it would have at once.
    if (endingSignal != 0)
        ui::endBySignal(endingSignal);
    return status;
}

#ifndef TOVRIK_CONTROL_NO_MAIN
int main(int argc, char** argv) {
    i18n::setUpTranslations();
    if (auto text = getCommandLineText({argv, static_cast<std::size_t>(argc)})) {
        (void)std::fputs(text->c_str(), stdout);
        // A help text that did not reach its reader is a failure.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    return runControlWindow();
}
#endif
