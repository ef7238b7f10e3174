// The control window's logic, apart from main() so that tests can drive it.
#pragma once

#include "i18n.h"
#include "probe/release.h"
#include "probe/tovrik.h"
#include "ui/ui.h"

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
// nothing. A change shows the notice, which a 5-second timer hides again.
void updateStatus(const std::string& stat, ui::Label& statusLabel, ui::Text& hintText,
                  std::string& lastStatus, ui::Timers& timers);

// The failure line of a chain as the window shows it, in the user's
// language; the line on stdout stays failureLine()'s in every locale.
std::string getShownFailureLine(const std::string& error);

// Shows the failure line of a chain in the notice element for 5 seconds, as
// the restart notice is shown; a dismissed authentication dialog shows
// nothing, since the user knows already.
void showFailure(const std::string& error, ui::Text& hintText, ui::Timers& timers);

// Applies what a switch's chain reported; a failed chain that changed no
// state shows its failure line.
void applySwitchResult(const CommandResult& result, ui::Label& statusLabel, ui::Text& hintText,
                       std::string& lastStatus, ui::Timers& timers);

// A button action: starts its chain through pkexec, detached so that it
// always runs to its end once authorised, and returns it as the window's
// task, whose end applies what the chain reported.
ui::TaskAction makeSwitchAction(std::vector<std::string> commandLines,
                                std::shared_ptr<ui::Label> statusLabel,
                                std::shared_ptr<ui::Text> hintText,
                                std::shared_ptr<std::string> lastStatus, ui::Timers& timers,
                                std::string pkexec = kPkexec);

// Start-up from the state line to the version gate: reads the release file,
// collects the state query started earlier and returns the filled box, in
// this order: statusLabel, versionLabel, enableBtn, disableBtn, hintText.
// `pkexec` runs the buttons' chains.
std::shared_ptr<ui::VBox> buildContent(ui::Timers& timers, const WaitHook& whileWaiting,
                                       PendingStatus query,
                                       const std::string& releaseFile = kReleaseFile,
                                       const std::string& pkexec = kPkexec);

// The text that the command line (argv) asks for instead of the window:
// --help or --version, whichever comes first; nothing for any other
// arguments, which are ignored.
std::optional<std::string> getCommandLineText(std::span<char* const> args);

// The whole program: start-up, the event loop until the window is closed.
// Returns the exit status.
int runControlWindow();
