// The controller without a display: start-up texts, the version gate,
// updateStatus with a hand-driven clock, and the two actions running their
// chains through a fake pkexec and a fake deepin-immutable-writable, as
// children of the application's loop.
#include "app/controller.h"

#include "expected_texts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using expected::kStartOff;
using expected::kStartOn;
using expected::kStartUnknown;
// The state label has two sets of texts: the start-up lines above, and these two once a change has
// been shown. A label still holding a start-up line therefore proves that nothing rewrote it.
constexpr const char* kOffLine = expected::kChangedOff;
constexpr const char* kOnLine = expected::kChangedOn;

// A line of the window's made of its prefix and what follows.
std::string changed(const std::string& state) { return expected::kChangedPrefix + state; }
std::string versionLine(const std::string& version) { return expected::kVersionPrefix + version; }
std::string failed(const std::string& error) { return expected::kFailurePrefix + error; }
// A button's commands as pkexec bash -c gets them.
template <std::size_t N> std::string chainOf(const std::array<const char*, N>& commands) {
    std::string chain;
    // The separator goes in front of a command unless the string is still empty, so "a" and "b"
    // give "a && b" with none trailing. The shell then stops at the first command that fails.
    for (const char* command : commands)
        chain += (chain.empty() ? "" : " && ") + std::string(command);
    return chain;
}

// A clock that moves only when told to.
struct ManualClock {
    ui::Timers::Clock::time_point now{};
    // The returned function keeps a pointer to this clock, so the clock must outlive the loop that
    // reads it and must stay at its address. The fixtures declare it before the loop for that
    // reason.
    sys::EventLoop::Now source() {
        return [this] { return now; };
    }
};

// Note the direction: "true" goes with the off text and "false" with the on text. The match is
// exact, without trimming or case folding, so "true " and "TRUE" count as unknown.
TEST(StartupStatusText, FollowsTheStateTextExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"true", kStartOff},      {"false", kStartOn},   {"TRUE", kStartUnknown},
        {"true ", kStartUnknown},   {"False", kStartUnknown}, {"获取失败", kStartUnknown},
        {"Unknown", kStartUnknown}, {"", kStartUnknown},
    };
    for (const auto& [state, shown] : cases)
        EXPECT_EQ(getStartupStatusText(state), shown) << "state \"" << state << "\"";
}

// Unlike at start-up, a text that is neither "true" nor "false" is shown as it stands behind the
// prefix, a trailing blank included.
TEST(SwitchStatusText, NamesTheSystemOrShowsTheStateText) {
    const std::pair<std::string, std::string> cases[] = {
        {"true", kOffLine},       {"false", kOnLine},     {"Unknown", changed("Unknown")},
        {"true ", changed("true ")}, {"TRUE", changed("TRUE")}, {"获取失败", changed("获取失败")},
    };
    for (const auto& [state, shown] : cases)
        EXPECT_EQ(getSwitchStatusText(state), shown) << "state \"" << state << "\"";
}

TEST(ShownFailureLine, UntranslatedIsTheLineOnStdout) {
    // No catalog set up: the window's msgid must be stdout's text itself.
    for (const char* error : {"exit status 127", "cannot start pkexec: No such file or directory"})
        EXPECT_EQ(getShownFailureLine(error), failureLine(error));
}

// The window's three moving parts as start-up leaves them.
struct WindowState {
    ui::Label statusLabel{kStartOn};
    ui::Text hintText;
    // Must agree with the label above: "false" is the state whose start-up line is kStartOn.
    std::string lastStatus = "false";
    WindowState() { hintText.hide(); }
};

class UpdateStatus : public ::testing::Test {
  protected:
    // Declaration order matters: the loop reads the clock and the timers use the loop, so
    // construction runs in this order and destruction in reverse.
    ManualClock clock;
    sys::EventLoop loop{clock.source()};
    ui::Timers timers{loop};
    WindowState w;

    void update(const std::string& stat) {
        updateStatus(stat, w.statusLabel, w.hintText, w.lastStatus, timers);
    }
    // Moves the clock first and then runs what has become due. No real time passes, so a deadline
    // can be tested to the millisecond.
    void advance(ui::Timers::Clock::duration by) {
        clock.now += by;
        loop.fireDue();
    }
};

TEST_F(UpdateStatus, EqualTextChangesNothing) {
    update("false");
    // Still the start-up wording, not kOnLine: an equal state returns without touching the label.
    EXPECT_EQ(w.statusLabel.text(), kStartOn);
    EXPECT_TRUE(w.hintText.isHidden());
    EXPECT_EQ(w.hintText.text(), "");
    EXPECT_EQ(w.lastStatus, "false");
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(UpdateStatus, ChangeShowsTheNoticeForFiveSeconds) {
    update("true");
    EXPECT_EQ(w.statusLabel.text(), kOffLine);
    EXPECT_EQ(w.lastStatus, "true");
    EXPECT_EQ(w.hintText.text(), expected::kNotice);
    EXPECT_FALSE(w.hintText.isHidden());

    advance(5s - 1ms);
    EXPECT_FALSE(w.hintText.isHidden());
    advance(1ms);
    EXPECT_TRUE(w.hintText.isHidden());
    // Hiding leaves the text in place, so whether the notice shows must be read from isHidden(),
    // not from an empty text.
    EXPECT_EQ(w.hintText.text(), expected::kNotice);
    EXPECT_EQ(w.statusLabel.text(), kOffLine);

    // The same state again is no change.
    update("true");
    EXPECT_TRUE(w.hintText.isHidden());
    EXPECT_EQ(timers.pending(), 0u);
}

// "Unknown" is compared and stored like any other state text. It does not stand for "no answer,
// keep the old state".
TEST_F(UpdateStatus, UnknownAfterAKnownStateIsAChange) {
    w.lastStatus = "true";
    update("Unknown");
    EXPECT_EQ(w.statusLabel.text(), changed("Unknown"));
    EXPECT_EQ(w.lastStatus, "Unknown");
    EXPECT_FALSE(w.hintText.isHidden());
}

// The changes come at 0 s and 3 s, so their timers are due at 5 s and 8 s. A later change neither
// cancels nor extends the earlier timer, and the second notice is gone after 2 s.
TEST_F(UpdateStatus, FirstTimerHidesTheNoticeOfALaterChange) {
    update("true");
    advance(3s);
    update("false");
    EXPECT_EQ(w.statusLabel.text(), kOnLine);
    EXPECT_FALSE(w.hintText.isHidden());
    advance(2s - 1ms);
    EXPECT_FALSE(w.hintText.isHidden());
    advance(1ms);
    EXPECT_TRUE(w.hintText.isHidden());
    // The second timer fires on a hidden notice and changes nothing.
    advance(3s);
    EXPECT_TRUE(w.hintText.isHidden());
    EXPECT_EQ(w.statusLabel.text(), kOnLine);
    EXPECT_EQ(timers.pending(), 0u);
}

// A simulated deepin in a temporary directory: pkexec records its argument
// vector and runs it, or refuses; the tool keeps its report in a file.
class FakeSystem : public ::testing::Test {
  protected:
    fs::path dir;
    std::string savedPath;

    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char pattern[] = "/tmp/tovrik-window-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // Logs one argument per line and then "--", so the calls can be told apart. Logging comes
        // before the refusal check, so a refused call is recorded too. The exec hands on the exit
        // status of the command it runs.
        writeFile("pkexec", R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >>"$d/pkexec.log"
echo -- >>"$d/pkexec.log"
[ -e "$d/refuse" ] && exit 126
exec "$@"
)",
                  true);
        // The action is carried out before the failure flag is looked at: with "fail-status" set,
        // status still prints the report and then exits with 3. That is how a test gets a failed
        // chain that nevertheless reported a state.
        writeFile(expected::kTool, R"(#!/bin/sh
d=$(dirname "$0")
case "$1" in
status) cat "$d/report" 2>/dev/null ;;
enable) printf 'Enable: true\n' >"$d/report" ;;
disable) printf 'Enable: false\n' >"$d/report" ;;
*) exit 2 ;;
esac
[ -e "$d/fail-$1" ] && exit 3
exit 0
)",
                  true);
        // Defaults for a test that sets nothing itself: state "false" and a version that leaves
        // the buttons enabled.
        report("Enable: false");
        release("VERSION_ID=25\n");
        const char* path = std::getenv("PATH");
        // getenv gives null when PATH is not set, and a std::string must not be built from null.
        // The copy is taken before setenv, which may invalidate the pointer.
        savedPath = path ? path : "";
        ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(dir);
    }

    void writeFile(const std::string& name, const std::string& content, bool executable = false) {
        // The temporary stream closes at the end of this statement, so the content is complete
        // before chmod or a child process gets to the file. An existing file is replaced, not
        // appended to.
        std::ofstream(dir / name) << content;
        if (executable)
            ::chmod((dir / name).c_str(), 0755);
    }
    // The extra first line makes the query find the state line within the output instead of taking
    // the output whole.
    void report(const std::string& line) { writeFile("report", "Tovrik report\n" + line + "\n"); }
    void release(const std::string& content) { writeFile("os-release", content); }
    // A flag is an empty file; the scripts test just its existence. "refuse" is read by pkexec,
    // "fail-" plus a subcommand by the tool.
    void set(const std::string& flag) { writeFile(flag, ""); }
    std::string pkexec() const { return (dir / "pkexec").string(); }
    std::string releaseFile() const { return (dir / "os-release").string(); }
    // Without a log file this returns an empty string, which the tests read as "pkexec was not
    // called".
    std::string pkexecLog() const {
        std::ifstream in(dir / "pkexec.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void clearLog() { fs::remove(dir / "pkexec.log"); }
};

// The controller on an application without a display: its window is never
// open, and everything else runs as in the program.
class Controlled : public FakeSystem {
  protected:
    ManualClock clock;
    std::optional<sys::EventLoop> loop;
    std::optional<ui::Application> app;
    std::optional<Controller> controller;

    void SetUp() override {
        FakeSystem::SetUp();
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        // Reverse order of construction: the controller was given the application, and the
        // application the loop. All three go before the directory with their files does.
        controller.reset();
        app.reset();
        loop.reset();
        FakeSystem::TearDown();
    }

    // Start-up until the query has ended and the window would show.
    const ui::VBox& build() {
        // A test may call this repeatedly. Emplacing a new loop straight away would destroy the
        // old one while the old application and controller still refer to it.
        controller.reset();
        app.reset();
        loop.reset();
        loop.emplace(clock.source());
        app.emplace(*loop);
        controller.emplace(*app, SystemFiles{releaseFile(), pkexec()});
        EXPECT_EQ(controller->start(), Controller::Start::Running);
        EXPECT_TRUE(turnUntilIdle());
        EXPECT_NE(controller->getContent(), nullptr);
        // The reference belongs to the current controller. After another build() it must not be
        // used, so callers fetch the box and its elements again.
        return *controller->getContent();
    }
    bool turnUntilIdle() {
        // The limit turns a controller that never becomes idle into a failed expectation instead
        // of an endless loop.
        for (int i = 0; i < 10000 && controller->isBusy(); ++i)
            (void)loop->turn();
        return !controller->isBusy();
    }
    void tap(ui::Button& button) {
        button.tap();
        EXPECT_TRUE(turnUntilIdle());
    }
    // Runs due timers without a turn of the loop.
    void fireAfter(ui::Timers::Clock::duration delay) {
        clock.now += delay;
        loop->fireDue();
    }

    template <typename T> static T& element(const ui::VBox& box, std::size_t i) {
        // get_if gives null for another kind of element, and at() throws on a bad index, so a
        // changed layout ends in a test failure with a message instead of a bad dereference.
        auto* e = std::get_if<std::shared_ptr<T>>(&box.items().at(i));
        if (!e)
            throw std::runtime_error("element " + std::to_string(i) + " has the wrong kind");
        return **e;
    }
};

class SwitchAction : public Controlled {
  protected:
    // These four point into the box of the latest build() and are null until startWith() has run.
    ui::Label* statusLabel = nullptr;
    ui::Text* hintText = nullptr;
    ui::Button* enableBtn = nullptr;
    ui::Button* disableBtn = nullptr;

    // Start-up with the tool reporting `state`.
    void startWith(const std::string& state) {
        // The report must be in place before build(), which runs the start-up query. Clearing the
        // log at the end drops that query's entry, so later checks see the chains alone.
        report("Enable: " + state);
        const ui::VBox& box = build();
        statusLabel = &element<ui::Label>(box, 0);
        enableBtn = &element<ui::Button>(box, 2);
        disableBtn = &element<ui::Button>(box, 3);
        hintText = &element<ui::Text>(box, 4);
        clearLog();
    }
    void run(const std::vector<std::string>& commands) {
        // The button is chosen by the address of the vector, not by its content. Callers must pass
        // kTurnOffCommands or kTurnOnCommands itself; a copy of the former would tap the wrong
        // button.
        tap(&commands == &kTurnOffCommands ? *enableBtn : *disableBtn);
    }
    void expectFailureShown(const std::string& line) {
        // Fits tests begun with startWith("false"): the label must still hold that start-up line.
        EXPECT_EQ(statusLabel->text(), kStartOn);
        EXPECT_FALSE(hintText->isHidden());
        EXPECT_EQ(hintText->text(), line);
        fireAfter(kNoticeDuration - 1ms);
        EXPECT_FALSE(hintText->isHidden());
        fireAfter(1ms);
        EXPECT_TRUE(hintText->isHidden());
    }
    void expectUnchanged(const std::string& line) {
        EXPECT_EQ(statusLabel->text(), line);
        EXPECT_TRUE(hintText->isHidden());
        EXPECT_EQ(hintText->text(), "");
        // No pending timer shows that a notice was never started, not merely that it is hidden
        // again.
        EXPECT_EQ(loop->pendingTimers(), 0u);
    }
};

TEST_F(SwitchAction, EachButtonRunsItsChainInOnePrivilegedShell) {
    const struct {
        // A reference, because run() compares addresses.
        const std::vector<std::string>& commands;
        std::string chain;
        std::string line;
    } cases[] = {
        {kTurnOffCommands, chainOf(expected::kTurnOffChain), kOffLine},
        {kTurnOnCommands, chainOf(expected::kTurnOnChain), kOnLine},
    };
    startWith("false");
    // Each one a change: the first turns off, the second on again.
    for (const auto& c : cases) {
        clearLog();
        run(c.commands);
        // One entry with the whole chain as a single argument: pkexec is called once, however many
        // commands the chain has.
        EXPECT_EQ(pkexecLog(), "bash\n-c\n" + c.chain + "\n--\n");
        EXPECT_EQ(statusLabel->text(), c.line);
        EXPECT_FALSE(hintText->isHidden());
    }
}

TEST_F(SwitchAction, NoticeGoesAfterFiveSecondsOfTheLoopsClock) {
    // The loop's turns on a clock that moves only when the test moves it:
    // at 5 s less a millisecond the loop would sleep that millisecond, and
    // at 5 s its turn hides the notice without waiting.
    startWith("false");
    run(kTurnOffCommands);
    ASSERT_FALSE(hintText->isHidden());
    clock.now += kNoticeDuration - 1ms;
    ASSERT_TRUE(loop->nextTimer().has_value());
    // One millisecond is left, and the timeout must not round down to 0, which would make the loop
    // spin until the deadline.
    ASSERT_EQ(sys::pollTimeout(sys::Deadline::at(*loop->nextTimer()), loop->now()), 1);
    EXPECT_FALSE(loop->fireDue());
    EXPECT_FALSE(hintText->isHidden());
    clock.now += 1ms;
    ASSERT_EQ(loop->turn(), 0);
    EXPECT_TRUE(hintText->isHidden());
    EXPECT_EQ(loop->pendingTimers(), 0u);
}

TEST_F(SwitchAction, NoticeTimersGoWithTheController) {
    // The notice's timer points into the controller's window: it must not
    // outlive it.
    startWith("false");
    run(kTurnOffCommands);
    ASSERT_EQ(loop->pendingTimers(), 1u);
    controller.reset();
    EXPECT_EQ(loop->pendingTimers(), 0u);
    // Past the deadline of the dropped timer, fireDue() must find nothing to run.
    clock.now += kNoticeDuration;
    EXPECT_FALSE(loop->fireDue());
}

TEST_F(SwitchAction, SameStateAgainShowsNoNotice) {
    startWith("true");
    // Turning off reports "true" again, equal to the queried state, so the label keeps its
    // start-up wording.
    run(kTurnOffCommands);
    expectUnchanged(kStartOff);
}

TEST_F(SwitchAction, RefusedAuthenticationChangesNothing) {
    // The refusal is set after start-up, because the query goes through pkexec as well. Turning on
    // from "true" would be a visible change if the chain ran.
    startWith("true");
    set("refuse");
    // The second round shows that a refusal leaves the controller idle and the button working.
    for (int i = 0; i < 2; ++i) {
        run(kTurnOnCommands);
        expectUnchanged(kStartOff);
    }
}

TEST_F(SwitchAction, TapWhileAChainRunsDoesNothing) {
    startWith("false");
    // Taps directly: the fixture's tap() would turn the loop until the chain had ended, and the
    // second tap would come too late.
    enableBtn->tap();
    EXPECT_TRUE(controller->isBusy());
    disableBtn->tap();
    EXPECT_TRUE(turnUntilIdle());
    EXPECT_EQ(pkexecLog(), "bash\n-c\n" + joinCommandChain(kTurnOffCommands) + "\n--\n");
    EXPECT_EQ(statusLabel->text(), kOffLine);
}

// A failed chain that switched nothing says so in the notice element, for as
// long as the restart notice would show; the state line and lastStatus stay.
TEST_F(SwitchAction, FailedFirstCommandWithoutReportShowsTheFailureLine) {
    startWith("false");
    writeFile(expected::kTool, "#!/bin/sh\nexit 1\n", true);
    run(kTurnOffCommands);
    expectFailureShown(failed("exit status 1"));
}

TEST_F(SwitchAction, FailedChainReportingTheSameStateShowsTheFailureLine) {
    startWith("false");
    set("fail-status");
    // The chain reports "false", the state already held, and exits with 3. With no change to show,
    // the failure line takes the notice's place.
    run(kTurnOnCommands);
    expectFailureShown(failed("exit status 3"));
    // lastStatus stayed "false": turning off is a change.
    fs::remove(dir / "fail-status");
    run(kTurnOffCommands);
    EXPECT_EQ(statusLabel->text(), kOffLine);
}

TEST_F(SwitchAction, FailedChainThatReportedUsesTheReport) {
    startWith("false");
    set("fail-status");
    // Same exit status 3, but the report now says "true" where "false" was held. The change wins
    // and the failure is not shown.
    run(kTurnOffCommands);
    EXPECT_EQ(statusLabel->text(), kOffLine);
    EXPECT_FALSE(hintText->isHidden());
}

// Exit status 0 without output is no failure, so no failure line appears; the state becomes
// "Unknown", which differs from "false" and counts as a change.
TEST_F(SwitchAction, SuccessfulChainWithoutReportShowsUnknown) {
    startWith("false");
    writeFile(expected::kTool, "#!/bin/sh\nexit 0\n", true);
    run(kTurnOffCommands);
    EXPECT_EQ(statusLabel->text(), changed("Unknown"));
    EXPECT_FALSE(hintText->isHidden());
}

using StartUp = Controlled;

TEST_F(StartUp, BoxHoldsTheFiveElementsInOrder) {
    const ui::VBox& box = build();
    ASSERT_EQ(box.items().size(), 5u);
    EXPECT_EQ(element<ui::Label>(box, 0).text(), kStartOn);
    EXPECT_EQ(element<ui::Label>(box, 1).text(), versionLine("25"));
    EXPECT_EQ(element<ui::Button>(box, 2).text(), expected::kTurnOff);
    EXPECT_EQ(element<ui::Button>(box, 3).text(), expected::kTurnOn);
    const auto& hint = element<ui::Text>(box, 4);
    EXPECT_EQ(hint.text(), "");
    EXPECT_TRUE(hint.isHidden());
    EXPECT_EQ(hint.color(), (ui::Color{255, 0, 0, 255}));
    EXPECT_EQ(hint.size(), 30.0f);
    // Stops before index 4, the notice, which starts hidden.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(ui::elementOf(box.items()[i]).isHidden()) << "element " << i;
    EXPECT_FALSE(element<ui::Button>(box, 2).isDisabled());
    EXPECT_FALSE(element<ui::Button>(box, 3).isDisabled());
    // The state was queried once, through pkexec.
    EXPECT_EQ(pkexecLog(), std::string(expected::kStartupQuery[0]) + "\n" +
                               expected::kStartupQuery[1] + "\n--\n");
}

TEST_F(StartUp, StateLineFollowsTheQuery) {
    const struct {
        std::string reportLine;
        bool refuse;
        std::string shown;
    } cases[] = {
        {"Enable: true", false, kStartOff},     {"Enable: false", false, kStartOn},
        {"Enable: TRUE", false, kStartUnknown},   {"Enable: true ,", false, kStartUnknown},
        {"no report here", false, kStartUnknown}, {"Enable: false", true, kStartUnknown},
    };
    for (const auto& c : cases) {
        report(c.reportLine);
        // Removed for each case, so that a refusal does not carry over to the next. In the refused
        // case the report itself is good, yet the state is unknown because the tool never ran.
        fs::remove(dir / "refuse");
        if (c.refuse)
            set("refuse");
        EXPECT_EQ(element<ui::Label>(build(), 0).text(), c.shown) << c.reportLine;
    }
}

TEST_F(StartUp, LastStatusHoldsTheQueriedStateText) {
    // Seeded with "false": turning on again is no change.
    const ui::VBox* box = &build();
    tap(element<ui::Button>(*box, 3));
    EXPECT_EQ(element<ui::Label>(*box, 0).text(), kStartOn);
    EXPECT_TRUE(element<ui::Text>(*box, 4).isHidden());

    // A refused query seeds "获取失败", not the text shown: turning on
    // reports "false" and that is a change.
    set("refuse");
    box = &build();
    // Lifted only after build(), so the query is refused but the chain behind the tap can run.
    fs::remove(dir / "refuse");
    tap(element<ui::Button>(*box, 3));
    EXPECT_EQ(element<ui::Label>(*box, 0).text(), kOnLine);
    const auto& hint = element<ui::Text>(*box, 4);
    EXPECT_FALSE(hint.isHidden());
    EXPECT_EQ(hint.text(), expected::kNotice);
}

TEST_F(StartUp, VersionGateDisablesBothButtons) {
    const struct {
        std::string release;
        // Inside the struct this name hides the function versionLine(); the initializers below are
        // outside it and still call the function.
        std::string versionLine;
        bool open;
    } cases[] = {
        {"NAME=\"Deepin\"\nVERSION_ID=\"25\"\n", versionLine("25"), true},
        {"VERSION_ID=25.1\n", versionLine("25.1"), true},
        {"NAME=\"Deepin\"\nVERSION_ID=\"24\"\n", versionLine("24"), false},
        {"NAME=\"Deepin\"\n", versionLine("Unknown"), false},
    };
    for (const auto& c : cases) {
        release(c.release);
        const ui::VBox& box = build();
        EXPECT_EQ(element<ui::Label>(box, 1).text(), c.versionLine);
        auto& enableBtn = element<ui::Button>(box, 2);
        auto& disableBtn = element<ui::Button>(box, 3);
        EXPECT_EQ(enableBtn.isDisabled(), !c.open) << c.versionLine;
        EXPECT_EQ(disableBtn.isDisabled(), !c.open) << c.versionLine;
        if (!c.open) {
            // Drops what start-up logged, so that an empty log afterwards proves neither tap
            // reached pkexec.
            clearLog();
            tap(enableBtn);
            tap(disableBtn);
            EXPECT_EQ(pkexecLog(), "") << "a disabled button ran a chain";
        }
    }
}

TEST_F(StartUp, UnreadableReleaseFileShowsItsFallbackAndClosesTheGate) {
    fs::remove(dir / "os-release");
    const ui::VBox& box = build();
    // The fallback text takes the version's place on the label, and the gate treats it like any
    // version it does not accept.
    EXPECT_EQ(element<ui::Label>(box, 1).text(), versionLine("getSystemVersion Unknown error"));
    EXPECT_TRUE(element<ui::Button>(box, 2).isDisabled());
    EXPECT_TRUE(element<ui::Button>(box, 3).isDisabled());
}

TEST(Timers, FireInDeadlineOrderAndOnlyWhenDue) {
    ManualClock clock;
    sys::EventLoop loop(clock.source());
    ui::Timers timers(loop);
    std::string fired;
    timers.startOneShot(2s, [&] { fired += "b"; });
    timers.startOneShot(1s, [&] { fired += "a"; });
    // Same deadline as "b" but started later: equal deadlines fire in the order they were started,
    // which gives "abc".
    timers.startOneShot(2s, [&] { fired += "c"; });
    EXPECT_EQ(loop.nextTimer(), clock.now + 1s);
    EXPECT_FALSE(loop.fireDue());
    // Past all three deadlines, so a single fireDue() must run them all.
    clock.now += 3s;
    EXPECT_TRUE(loop.fireDue());
    EXPECT_EQ(fired, "abc");
    EXPECT_EQ(loop.nextTimer(), std::nullopt);
}

} // namespace
