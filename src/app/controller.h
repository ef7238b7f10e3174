// The control window's story: start-up, the two switch actions and
// updateStatus, and every decision about what the window shows, whether it
// is busy, and what closing or an ending signal do while a child runs, and
// what a lost display's way out does about it. The UI layer only reports events and draws.
#pragma once

#include "app/i18n.h"
#include "probe/release.h"
#include "probe/tovrik.h"
#include "sys/way_out.h"
#include "ui/ui.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The window's texts are msgids of the program's catalogs (i18n.h): the
// window shows them through i18n::tr().
inline constexpr const char* kWindowTitle = i18n::markText("Tovrik系统控制");
// The window's X11 class: the name of the binary and of its desktop entry.
inline constexpr const char* kAppId = "tovrik-control";
inline constexpr const char* kChangeNotice = i18n::markText("Tovrik状态已改变，请自行重启生效！");
inline constexpr ui::Color kNoticeColor{255, 0, 0, 255};
inline constexpr float kNoticeTextSize = 30.0f;
inline constexpr auto kNoticeDuration = std::chrono::seconds(5);

// The chains of the two buttons: writable mode on (Tovrik off), and off.
extern const std::vector<std::string> kTurnOffCommands;
extern const std::vector<std::string> kTurnOnCommands;

// What the state line shows before the first change, and after a change, in
// the user's language.
std::string getStartupStatusText(const std::string& state);
std::string getSwitchStatusText(const std::string& state);

// Applies a new state text to the window; a text equal to lastStatus changes
// nothing. A change shows the notice, which a 5-second timer of `timers`
// hides again: `timers` must not outlive `hintText`.
void updateStatus(const std::string& stat, ui::Label& statusLabel, ui::Text& hintText,
                  std::string& lastStatus, ui::Timers& timers);

// The line printed for a failed chain, without its line end:
// "命令执行失败: " and the error text, the same in every locale.
std::string failureLine(const std::string& error);
// The failure line of a chain as the window shows it, in the user's
// language; the line on stdout stays failureLine()'s in every locale.
std::string getShownFailureLine(const std::string& error);

// A switch's chain (startCommandChain): the moment a failed chain ends, its
// failure line goes to stdout, before `onEnd` gets the result.
std::unique_ptr<sys::Child> runCommand(sys::EventLoop& loop,
                                       const std::vector<std::string>& commandLines,
                                       std::function<void(CommandResult)> onEnd,
                                       const std::string& pkexec = kPkexec);

// What a way out (a lost display) does about a child: a query is withdrawn
// and not waited for; a chain is withdrawn if it still may be and waited
// for, and a failed one's failure line goes to stdout as it would have from
// runCommand.
sys::WayOutWatch watchQueryOnExit(const sys::Child& query);
sys::WayOutWatch watchChainOnExit(const sys::Child& chain);

// Applies what a switch's chain reported. A chain that failed without
// printing a report, or reporting the state unchanged, switched nothing that
// we know of: it shows its failure line in the notice element for 5 seconds
// instead (nothing for a dismissed authentication dialog, which the user
// knows of already).
void applySwitchResult(const CommandResult& result, ui::Label& statusLabel, ui::Text& hintText,
                       std::string& lastStatus, ui::Timers& timers);

// The text that the command line (argv) asks for instead of the window:
// --help or --version, whichever comes first; nothing for any other
// arguments, which are ignored.
std::optional<std::string> getCommandLineText(std::span<char* const> args);

// What the controller reads and runs; tests give it a simulated system.
struct SystemFiles {
    std::string releaseFile = kReleaseFile;
    std::string pkexec = kPkexec;
};

class Controller {
  public:
    explicit Controller(ui::Application& myApp, SystemFiles system = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    enum class Start { Running, AlreadyRunning, Failed };
    // Start-up up to the event loop: the state query runs, the window is
    // made meanwhile, and the query's end fills and shows it. Failed: error()
    // says why. Without a display (tests) the window is never open and the
    // rest runs all the same.
    Start start();
    const std::string& error() const { return error_; }

    // SIGTERM, SIGHUP or SIGINT arrived: the program ends by it once nothing
    // runs.
    void endBySignal(int signal);
    // After the loop: the ending signal that ended it, 0 when none did.
    int endingSignal() const { return endingSignal_; }

    // The window's content once the query has ended, else null.
    const std::shared_ptr<ui::VBox>& getContent() const { return content; }
    // A child runs: the start-up query or a switch's chain.
    bool isBusy() const { return running_ != nullptr; }

  private:
    // Where the window's story is.
    enum class Phase {
        Querying,  // the start-up query runs; the window is not shown yet
        Idle,      // the window is shown and nothing runs
        Switching, // a button's chain runs; the window is busy
        Closed,    // closed while the chain runs: hidden until the chain has
                   // ended, or until a later start brings it back
        Ending,    // an ending signal: the program ends once the child has
                   // ended
    };

    void onStatusQueried(const StatusResult& status);
    void runSwitch(const std::shared_ptr<ui::Button>& button,
                   const std::vector<std::string>& commandLines);
    void onSwitchEnded(const CommandResult& stat);
    void onShowRequest(unsigned long timestamp);
    void leave(Phase next);
    void ended();

    ui::Application& myApp;
    SystemFiles system_;
    std::unique_ptr<ui::Window> myWindow;
    // The window's five elements, in its box `content` in this order.
    std::shared_ptr<ui::Label> statusLabel;
    std::shared_ptr<ui::Label> versionLabel;
    std::shared_ptr<ui::Button> enableBtn;
    std::shared_ptr<ui::Button> disableBtn;
    std::shared_ptr<ui::Text> hintText;
    std::shared_ptr<ui::VBox> content;
    // The last state text that the window took in.
    std::string lastStatus;
    // The notice's timers, each hiding hintText: they go with the controller,
    // before the elements they point to.
    ui::Timers noticeTimers_;
    Phase phase_ = Phase::Querying;
    // The one child that runs at a time: the query, then a switch's chain.
    std::unique_ptr<sys::Child> running_;
    // What a lost display does about it (sys/way_out.h).
    sys::WayOutWatch exitWatch_;
    int endingSignal_ = 0;
    std::string error_;
};
