// The privileged tool calls against real child processes: a fake `pkexec`
// and a fake `deepin-immutable-writable` written into a temp directory that
// is put first on PATH. A switch's chain runs through the program's
// runCommand, which prints its failure line.
#include "app/controller.h"
#include "probe/tovrik.h"
#include "sys/child.h"
#include "sys/process.h"
#include "sys/unique_fd.h"

#include "expected_texts.h"
#include "support/fifo.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sys::Bond;
using sys::Child;
using sys::ChildResult;
using sys::UniqueFd;

const std::string kTool = expected::kTool;
const std::vector<std::string> kTurnOff(expected::kTurnOffChain.begin(),
                                        expected::kTurnOffChain.end());
// What stdout gets for a chain that failed with `error`.
std::string failed(const std::string& error) { return expected::kFailurePrefix + error + "\n"; }

// Records its arguments NUL-separated, then runs them as the real one would
// after a granted authentication.
const char* const kFakePkexec = R"(printf '%s\0' "$@" > "@DIR@/pkexec.argv"
exec "$@"
)";

// Logs each call; `status` prints a report.
const char* const kFakeTool = R"(echo "$*" >> "@DIR@/tool.log"
echo "noise on stderr" >&2
case "$1" in
status) printf 'Mode: immutable\nEnable: true,\nPath: /usr\n' ;;
esac
)";

// Points fd 1 at a file while it lives. text() reads the file without
// flushing stdio, so a line still sitting in stdout's buffer is not seen;
// stdout is made fully buffered, as it is when it goes to a pipe or a file.
class StdoutToFile {
  public:
    explicit StdoutToFile(std::string path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        if (::isatty(STDOUT_FILENO))
            std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    std::string text() const { return readFile(path_); }

  private:
    std::string path_;
    int saved_ = -1;
};

// Points fd 2 at a file (opened close-on-exec or not), or closes it, while it
// lives.
class StderrRedirect {
  public:
    enum class To { File, CloseOnExecFile, Nothing };
    StderrRedirect(To to, const std::string& path) : saved_(::dup(STDERR_FILENO)) {
        if (to == To::Nothing) {
            ::close(STDERR_FILENO);
            return;
        }
        const int flags =
            O_WRONLY | O_CREAT | O_TRUNC | (to == To::CloseOnExecFile ? O_CLOEXEC : 0);
        const int fd = ::open(path.c_str(), flags, 0644);
        ::dup3(fd, STDERR_FILENO, flags & O_CLOEXEC);
        ::close(fd);
    }
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;
    ~StderrRedirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

// A loop of its own with a timer that ticks every 10 ms while it turns, as
// the window's frames and the desktop's events would: a child must neither
// hold it up nor need it idle.
class Loop {
  public:
    Loop() { tick(); }
    sys::EventLoop& get() { return loop_; }
    int ticks() const { return ticks_; }
    // Turns until `done`; false when it took more than 100 s: only against a
    // hang, below CTest's time-out (reading 100 MB under TSan on a loaded
    // machine took over 30 s).
    template <typename Done> bool turnUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop_.turn();
        }
        return true;
    }

    // Called at each tick.
    std::function<void()> onTick;

  private:
    void tick() {
        tick_ = loop_.startTimer(std::chrono::milliseconds(10), [this] {
            ++ticks_;
            if (onTick)
                onTick();
            tick();
        });
    }

    sys::EventLoop loop_;
    sys::EventLoop::Registration tick_;
    int ticks_ = 0;
};

// What a run that did not end in time is taken for.
const ChildResult kNeverEnded = [] {
    ChildResult r;
    r.program = "never ended";
    r.outcome = sys::NotStarted{ETIMEDOUT};
    return r;
}();

// The query as the program runs it: a child of the loop, turned to its end.
StatusResult queryStatus(Loop&& loop = Loop()) {
    std::optional<StatusResult> result;
    const auto child = getTovrikStatus(loop.get(), [&](StatusResult r) { result = std::move(r); });
    EXPECT_TRUE(loop.turnUntil([&] { return result.has_value(); }));
    return result.value_or(StatusResult{"", kNeverEnded});
}

CommandResult runChain(const std::vector<std::string>& lines, Loop&& loop = Loop()) {
    std::optional<CommandResult> result;
    const auto child =
        runCommand(loop.get(), lines, [&](CommandResult r) { result = std::move(r); });
    EXPECT_TRUE(loop.turnUntil([&] { return result.has_value(); }));
    return result.value_or(CommandResult{"", kNeverEnded});
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     Bond bond = Bond::Tied) {
    Loop loop;
    std::optional<ChildResult> result;
    const auto child = Child::start(loop.get(), program, args, bond,
                                    [&](ChildResult r) { result = std::move(r); });
    EXPECT_TRUE(loop.turnUntil([&] { return result.has_value(); }));
    return result.value_or(kNeverEnded);
}

class ToolCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* path = std::getenv("PATH"))
            savedPath_ = path;
        setPath(dir_.path().string() + ":" + savedPath_.value_or("/usr/bin:/bin"));
        writeScript("pkexec", kFakePkexec);
        writeScript(kTool, kFakeTool);
    }

    void TearDown() override {
        if (savedPath_)
            ::setenv("PATH", savedPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
        // Every child has been reaped: none is left as a zombie.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    static void setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    // A /bin/sh script in the temp dir; @DIR@ stands for the dir's path.
    void writeScript(const std::string& name, std::string body) const {
        const std::string dirPath = dir_.path().string();
        for (std::size_t at; (at = body.find("@DIR@")) != std::string::npos;)
            body.replace(at, 5, dirPath);
        dir_.write(name, "#!/bin/sh\n" + body, 0755);
    }

    std::vector<std::string> pkexecArgv() const {
        const std::string raw = readFile(dir_.file("pkexec.argv"));
        std::vector<std::string> argv;
        std::istringstream in(raw);
        for (std::string arg; std::getline(in, arg, '\0');)
            argv.push_back(arg);
        return argv;
    }

    std::string toolLog() const { return readFile(dir_.file("tool.log")); }
    bool toolRan() const { return std::filesystem::exists(dir_.file("tool.log")); }
    std::string stdoutFile() const { return dir_.file("stdout"); }

    TempDir dir_;
    std::optional<std::string> savedPath_;
};

TEST_F(ToolCalls, StatusQueryRunsTheToolThroughPkexec) {
    StdoutToFile out(stdoutFile());
    testing::internal::CaptureStderr();
    const StatusResult status = queryStatus();
    // The privileged side's stderr is ours: pkexec's reasons reach the user.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "noise on stderr\n");
    EXPECT_EQ(status.state, "true");
    EXPECT_EQ(sys::describeFailure(status.run), "");
    EXPECT_EQ(pkexecArgv(), (std::vector<std::string>{kTool, "status"}));
    EXPECT_EQ(toolLog(), "status\n");
    EXPECT_EQ(out.text(), "");
}

TEST_F(ToolCalls, CommandChainRunsInOnePrivilegedShell) {
    // Quotes and $ reach bash untouched: no shell lies between us and pkexec.
    const std::vector<std::string> lines = {"true 'a  b' \"$0\"", kTurnOff[0], kTurnOff[1]};
    StdoutToFile out(stdoutFile());
    const CommandResult result = runChain(lines);
    EXPECT_EQ(result.state, "true");
    EXPECT_TRUE(result.run.succeeded());
    EXPECT_EQ(pkexecArgv(),
              (std::vector<std::string>{
                  "bash", "-c",
                  "true 'a  b' \"$0\" && " + kTurnOff[0] + " && " + kTurnOff[1]}));
    EXPECT_EQ(toolLog(), "enable -d /usr -y\nstatus\n");
    EXPECT_EQ(out.text(), "");
}

TEST_F(ToolCalls, RefusedAuthenticationRunsNothing) {
    writeScript("pkexec", "exit 126\n");
    {
        StdoutToFile out(stdoutFile());
        const StatusResult status = queryStatus();
        EXPECT_EQ(status.state, "获取失败");
        EXPECT_EQ(sys::describeFailure(status.run), "exit status 126");
        EXPECT_EQ(out.text(), "");
    }
    {
        StdoutToFile out(stdoutFile());
        const CommandResult result = runChain(kTurnOff);
        EXPECT_EQ(result.state, "Unknown");
        EXPECT_FALSE(result.run.succeeded());
        EXPECT_EQ(out.text(), failed("exit status 126"));
    }
    EXPECT_FALSE(toolRan());
}

TEST_F(ToolCalls, MissingPkexecStartsNothing) {
    // Only an empty directory on PATH: no pkexec anywhere, real or fake.
    std::filesystem::create_directory(dir_.path() / "empty");
    setPath((dir_.path() / "empty").string());
    const std::string error = "cannot start pkexec: No such file or directory";
    {
        StdoutToFile out(stdoutFile());
        const StatusResult status = queryStatus();
        EXPECT_EQ(status.state, "获取失败");
        EXPECT_EQ(sys::describeFailure(status.run), error);
        EXPECT_EQ(out.text(), "");
    }
    {
        StdoutToFile out(stdoutFile());
        const CommandResult result = runChain(kTurnOff);
        EXPECT_EQ(result.state, "Unknown");
        EXPECT_FALSE(result.run.succeeded());
        EXPECT_EQ(out.text(), failed(error));
    }
    EXPECT_FALSE(toolRan());
}

// The messages locale of a program that shows translated texts: C.UTF-8
// (always there) with German first in LANGUAGE, which glibc then follows for
// its own messages (libc-l10n). Put back at the end of the test.
class GermanMessages {
  public:
    GermanMessages() : before_(std::setlocale(LC_MESSAGES, nullptr)) {
        ::setenv("LANGUAGE", "de", 1);
        ok_ = std::setlocale(LC_MESSAGES, "C.UTF-8") != nullptr;
    }
    GermanMessages(const GermanMessages&) = delete;
    GermanMessages& operator=(const GermanMessages&) = delete;
    ~GermanMessages() {
        std::setlocale(LC_MESSAGES, before_.c_str());
        ::unsetenv("LANGUAGE");
    }
    bool ok() const { return ok_; }

  private:
    std::string before_;
    bool ok_ = false;
};

TEST_F(ToolCalls, FailureLineIsTheSameInEveryLanguage) {
    std::filesystem::create_directory(dir_.path() / "empty");
    setPath((dir_.path() / "empty").string());
    const GermanMessages german;
    ASSERT_TRUE(german.ok());
    ASSERT_STRNE(std::strerror(ENOENT), "No such file or directory")
        << "glibc's messages are not translated here: install libc-l10n";
    std::string error, printed;
    {
        StdoutToFile out(stdoutFile());
        error = sys::describeFailure(runChain(kTurnOff).run);
        printed = out.text();
    }
    EXPECT_EQ(error, "cannot start pkexec: No such file or directory");
    EXPECT_EQ(printed, failed("cannot start pkexec: No such file or directory"));
}

TEST_F(ToolCalls, FailedChainPrintsOneLineAndParsesWhatWasPrinted) {
    const struct {
        const char* name;
        std::string toolCase; // case branches of the fake tool
        std::vector<std::string> lines;
        std::string state;
        std::string printed;
        std::string log;
    } cases[] = {
        {"breaks at its first command", "enable) exit 3 ;;", kTurnOff, "Unknown",
         failed("exit status 3"), "enable -d /usr -y\n"},
        {"failing first command printed a report", "enable) echo 'Enable: true'; exit 1 ;;",
         kTurnOff, "true", failed("exit status 1"), "enable -d /usr -y\n"},
        {"status fails after its report", "status) echo 'Enable: false,'; exit 2 ;;", kTurnOff,
         "false", failed("exit status 2"), "enable -d /usr -y\nstatus\n"},
        {"command not found in the chain",
         "",
         {"no-such-command-in-chain", kTurnOff[1]},
         "Unknown",
         failed("exit status 127"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.file("tool.log"));
        writeScript(kTool, "echo \"$*\" >> \"@DIR@/tool.log\"\ncase \"$1\" in\n" + c.toolCase +
                               "\nstatus) echo 'Enable: true' ;;\nesac\n");
        StdoutToFile out(stdoutFile());
        const CommandResult result = runChain(c.lines);
        EXPECT_EQ(result.state, c.state);
        EXPECT_FALSE(result.run.succeeded());
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_EQ(toolLog(), c.log);
    }
}

TEST_F(ToolCalls, StatusQueryThatFailsIgnoresItsReport) {
    writeScript(kTool, "echo 'Enable: false'\nexit 2\n");
    const StatusResult status = queryStatus();
    EXPECT_EQ(status.state, "获取失败");
    EXPECT_EQ(sys::describeFailure(status.run), "exit status 2");
}

TEST_F(ToolCalls, ChildThatEndsBadlyAfterItsReport) {
    // pkexec runs the tool, which prints its report, and then misbehaves
    // itself. A result is made only once it has ended, from its wait status,
    // and a chain still yields the state it printed.
    const struct {
        const char* name;
        std::string pkexec;
        std::string error;
        bool lingered;
    } cases[] = {
        {"closes stdout and lingers",
         "\"$@\"\nexec >&-\nsleep 0.3\n: > \"@DIR@/lingered\"\nexit 3\n", "exit status 3", true},
        {"killed mid-output",
         "\"$@\"\ni=0\nwhile :; do\n    echo \"progress $i\"\n    i=$((i + 1))\n"
         "    [ \"$i\" -eq 2000 ] && kill -KILL $$\ndone\n",
         "killed by signal 9 (Killed)", false},
    };
    for (const auto& c : cases) {
        writeScript("pkexec", c.pkexec);
        {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(dir_.file("lingered"));
            StdoutToFile out(stdoutFile());
            const StatusResult status = queryStatus();
            EXPECT_EQ(status.state, "获取失败");
            EXPECT_EQ(sys::describeFailure(status.run), c.error);
            EXPECT_EQ(std::filesystem::exists(dir_.file("lingered")), c.lingered);

            std::filesystem::remove(dir_.file("lingered"));
            const CommandResult result = runChain(kTurnOff);
            EXPECT_EQ(result.state, "true");
            EXPECT_FALSE(result.run.succeeded());
            EXPECT_EQ(std::filesystem::exists(dir_.file("lingered")), c.lingered);
            EXPECT_EQ(out.text(), failed(c.error));
        }
    }
}

TEST_F(ToolCalls, ReportBytesArePassedOnAsTheyAre) {
    // A NUL and bytes that are no UTF-8 inside the value.
    writeScript(kTool, "printf 'Mode: \\377\\n  Enable: \\377\\000true\\300,\\n'\n");
    const std::string state("\xFF\0true\xC0", 7);
    const StatusResult status = queryStatus();
    EXPECT_EQ(status.state, state);
    EXPECT_EQ(sys::describeFailure(status.run), "");
    const CommandResult result = runChain(kTurnOff);
    EXPECT_EQ(result.state, state);
    EXPECT_TRUE(result.run.succeeded());
}

TEST_F(ToolCalls, MegabytesOfOutputAreReadToTheEnd) {
    // 2 MB before the report, more after it, and 4 MB on stderr: a runner
    // that waited before draining the pipe would hang, and stderr must go to
    // ours, not into the report.
    writeScript(kTool, "yes 'Mode: immutable' | head -n 125000\n"
                       "echo 'Enable: true,'\n"
                       "yes 'Enable: false' | head -n 100000\n"
                       "yes noise | head -c 4000000 >&2\n");
    {
        const StderrRedirect err(StderrRedirect::To::File, dir_.file("stderr"));
        const StatusResult status = queryStatus();
        EXPECT_EQ(status.state, "true");
        EXPECT_EQ(sys::describeFailure(status.run), "");
    }
    EXPECT_EQ(std::filesystem::file_size(dir_.file("stderr")), 4000000u);

    const ChildResult bytes = runChild("head", {"-c", "3000000", "/dev/zero"});
    EXPECT_EQ(sys::describeFailure(bytes), "");
    EXPECT_EQ(bytes.output, std::string(3000000, '\0'));
    EXPECT_EQ(bytes.dropped, 0u);
}

TEST_F(ToolCalls, OutputBeyondTheBoundIsReadAndDropped) {
    // A tool that prints without end must neither block on a full pipe nor
    // grow our memory: the first kMaxOutput bytes are kept, the rest is read
    // and dropped, and the child ends as it would have.
    constexpr std::size_t kNoise = 100'000'000;
    writeScript(kTool, "case \"$1\" in\nstatus)\n    echo 'Enable: true,'\n"
                       "    yes 'Mode: immutable' | head -c " +
                           std::to_string(kNoise) + " ;;\nesac\n");
    {
        const ChildResult run = runChild("pkexec", {kTool, "status"});
        EXPECT_EQ(sys::describeFailure(run), "");
        EXPECT_EQ(run.output.size(), Child::kMaxOutput);
        EXPECT_EQ(run.dropped, kNoise + 14 - Child::kMaxOutput);
        EXPECT_TRUE(run.output.starts_with("Enable: true,\nMode: immutable\n"));
        EXPECT_EQ(parseTovrikReport(run.output), "true");
    }

    // The same through a chain.
    StdoutToFile out(stdoutFile());
    const CommandResult result = runChain(kTurnOff);
    EXPECT_EQ(result.state, "true");
    EXPECT_TRUE(result.run.succeeded());
    EXPECT_EQ(out.text(), "");

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    RecordProperty("peak_rss_kib", std::to_string(usage.ru_maxrss));
}

TEST_F(ToolCalls, HelperHoldingTheOutputGetsAGraceNotAWait) {
    // The tool leaves a helper in the background that keeps its stdout open
    // for 5 s. The query and the chain end with what was printed once the
    // process has exited and the grace has passed, and the loop sleeps
    // meanwhile: a spin on the exited child's descriptor would turn it
    // thousands of times.
    writeScript(kTool, "case \"$1\" in\nenable) sleep 5 2>/dev/null & ;;\n"
                       "status) echo 'Enable: true,'; [ -e \"@DIR@/query-lingers\" ] && "
                       "sleep 5 2>/dev/null & ;;\nesac\n");
    for (const bool query : {true, false}) {
        SCOPED_TRACE(query ? "the query" : "a chain");
        if (query)
            dir_.write("query-lingers", "");
        else
            std::filesystem::remove(dir_.file("query-lingers"));
        sys::EventLoop loop;
        std::optional<std::string> state;
        std::optional<ChildResult> run;
        const auto started = std::chrono::steady_clock::now();
        const auto child =
            query ? getTovrikStatus(loop,
                                    [&](StatusResult r) {
                                        state = r.state;
                                        run = std::move(r.run);
                                    })
                  : runCommand(loop, kTurnOff, [&](CommandResult r) {
                        state = r.state;
                        run = std::move(r.run);
                    });
        int turns = 0;
        while (!run && turns < 100000) {
            (void)loop.turn();
            ++turns;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(state, "true");
        EXPECT_TRUE(run->succeeded()) << sys::describeFailure(*run);
        EXPECT_LT(turns, 20);
        EXPECT_GE(took, Child::kOutputGrace);
        EXPECT_LT(took, std::chrono::seconds(4));
    }
}

TEST_F(ToolCalls, OutputGraceIsTheLoopsTime) {
    // The tool exits and leaves a helper holding its stdout. The grace is
    // measured on the loop's clock: one that moves only when the test moves
    // it ends the query when it has moved by the grace, not before, however
    // long the test itself takes.
    writeScript(kTool, "echo 'Enable: true,'\nsleep 5 2>/dev/null &\n");
    auto now = std::chrono::steady_clock::now();
    sys::EventLoop loop([&now] { return now; });
    std::optional<StatusResult> status;
    const auto child = getTovrikStatus(loop, [&](StatusResult r) { status = std::move(r); });
    // Until its exit is known: only its output is left then.
    while (child->pidfd() >= 0)
        ASSERT_EQ(loop.turn(), 0);
    now += Child::kOutputGrace - std::chrono::milliseconds(1);
    ASSERT_EQ(loop.turn(), 0);
    EXPECT_FALSE(status.has_value());
    now += std::chrono::milliseconds(1);
    ASSERT_EQ(loop.turn(), 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, "true");
    EXPECT_TRUE(status->run.succeeded()) << sys::describeFailure(status->run);
}

TEST_F(ToolCalls, EachWayOfEndingIsItsOwnOutcome) {
    // What the window decides on is the kind of end, never its text.
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::function<bool(const sys::Outcome&)> is;
        std::string text;
    } cases[] = {
        {"exits", "sh", {"-c", "exit 3"},
         [](const sys::Outcome& o) {
             const auto* e = std::get_if<sys::Exited>(&o);
             return e && e->code == 3;
         },
         "exit status 3"},
        {"ends by SIGTERM from elsewhere", "sh", {"-c", "kill -TERM $$"},
         [](const sys::Outcome& o) {
             const auto* k = std::get_if<sys::Killed>(&o);
             return k && k->signal == SIGTERM;
         },
         "killed by signal 15 (Terminated)"},
        {"cannot be found", "no-such-program-here", {},
         [](const sys::Outcome& o) {
             const auto* n = std::get_if<sys::NotStarted>(&o);
             return n && n->error == ENOENT;
         },
         "cannot start no-such-program-here: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult run = runChild(c.program, c.args);
        EXPECT_TRUE(c.is(run.outcome));
        EXPECT_FALSE(run.succeeded());
        EXPECT_EQ(sys::describeFailure(run), c.text);
    }
}

TEST_F(ToolCalls, ChildInheritsOnlyItsThreeStandardDescriptors) {
    const std::string marker = dir_.write("leak-marker", "");
    // Deliberately without O_CLOEXEC; closed on every way out of the test.
    const UniqueFd leaky(::open(marker.c_str(), O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    const UniqueFd leakyHigh(::dup2(leaky.get(), 57));
    ASSERT_EQ(leakyHigh.get(), 57);
    writeScript(kTool, "echo 'a reason on stderr' >&2\nexec ls -l /proc/self/fd\n");

    // Our stderr as it may be: the child shares it, even when it is marked
    // close-on-exec; with none (where pipe2 then puts the pipe's read end),
    // the child's is /dev/null.
    const std::string errFile = dir_.file("stderr");
    const struct {
        const char* name;
        StderrRedirect::To to;
        std::string childStderr;
    } cases[] = {
        {"stderr is a file", StderrRedirect::To::File, errFile},
        {"stderr is close-on-exec", StderrRedirect::To::CloseOnExecFile, errFile},
        {"no stderr", StderrRedirect::To::Nothing, "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(errFile);
        ChildResult run;
        {
            const StderrRedirect err(c.to, errFile);
            run = runChild("pkexec", {kTool, "status"});
        }
        ASSERT_EQ(sys::describeFailure(run), "");

        // "lr-x------ 1 root root 64 <date> 0 -> /dev/null"; ls itself holds
        // one more descriptor on the /proc/<pid>/fd directory that it lists.
        std::map<int, std::string> fds;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            const std::size_t number = line.rfind(' ', arrow - 1) + 1;
            fds[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
        }
        ASSERT_EQ(fds.size(), 4u) << run.output;
        EXPECT_EQ(fds[0], "/dev/null");
        EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
        EXPECT_EQ(fds[2], c.childStderr);
        const std::string& listed = fds.rbegin()->second;
        EXPECT_TRUE(listed.starts_with("/proc/") && listed.ends_with("/fd")) << run.output;
        if (c.childStderr == errFile) {
            EXPECT_EQ(readFile(errFile), "a reason on stderr\n");
        }
    }
}

TEST_F(ToolCalls, LoopTurnsWhileTheChildRuns) {
    // The tool goes on only after the loop's timer has ticked three times
    // since the tool said "ready"; with the loop held up it gives up with
    // exit status 9. In the second case it has already closed its stdout,
    // so only its exit is left to wait for.
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"before EOF", "", "echo 'Enable: true'\n"},
        {"after EOF", "echo 'Enable: true'\nexec >/dev/null\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.file("ready"));
        std::filesystem::remove(dir_.file("ticks"));
        writeScript(kTool, c.before + R"sh(: > "@DIR@/ready"
i=0
until [ -e "@DIR@/ticks" ] && [ "$(wc -l < "@DIR@/ticks")" -ge 3 ]; do
    i=$((i + 1))
    [ "$i" -gt 1000 ] && exit 9
    sleep 0.01
done
)sh" + c.after);
        Loop loop;
        loop.onTick = [&] {
            if (std::filesystem::exists(dir_.file("ready")))
                std::ofstream(dir_.file("ticks"), std::ios::app) << "tick\n";
        };
        const StatusResult status = queryStatus(std::move(loop));
        EXPECT_EQ(sys::describeFailure(status.run), "");
        EXPECT_EQ(status.state, "true");
    }
}

TEST_F(ToolCalls, QueryRunsBeforeTheLoopTurns) {
    // The tool has run before the loop's first turn; the turn that follows
    // delivers the result at once.
    Loop loop;
    std::optional<StatusResult> status;
    const auto child = getTovrikStatus(loop.get(), [&](StatusResult r) { status = std::move(r); });
    for (int i = 0; i < 500 && !toolRan(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(toolRan());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(status.has_value());
    for (int turn = 0; turn < 3 && !status; ++turn)
        loop.get().turn();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, "true");
    EXPECT_EQ(sys::describeFailure(status->run), "");
    EXPECT_TRUE(child->hasEnded());
    EXPECT_EQ(pkexecArgv(), (std::vector<std::string>{kTool, "status"}));
}

TEST_F(ToolCalls, IgnoredSigchldIsUndoneByTheSetUp) {
    // A launcher may leave SIGCHLD ignored, and exec keeps that: the kernel
    // would then reap our children before we learnt how they ended. The
    // program's set-up puts it back; a child of the test makes it, since it
    // changes the whole process.
    EXPECT_EXIT(
        {
            (void)std::signal(SIGCHLD, SIG_IGN);
            sys::setUpProcess();
            const StatusResult status = queryStatus();
            const CommandResult result = runChain(kTurnOff);
            std::_Exit(status.state == "true" && sys::describeFailure(status.run).empty() &&
                               result.state == "true" && result.run.succeeded()
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Until the process that `pidfd` leads to has been reaped, by whoever: its
// exit is an event, its reaping by another thread only a state.
void waitUntilReaped(const UniqueFd& pidfd) {
    pollfd exited{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&exited, 1, 60'000), 1);
    siginfo_t info{};
    for (int i = 0; i < 60'000; ++i) {
        info.si_pid = 0;
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "never reaped";
}

TEST_F(ToolCalls, DroppedChildIsWaitedForOnlySoLong) {
    // Dropped while it runs (the loop failed, the UI thread is leaving): the
    // owner waits kEndWait at most. A chain that can no longer be withdrawn
    // (pkexec running it as root; here one that ignores SIGTERM) still runs
    // to its end and is reaped; a query that ignored its withdrawal is
    // killed. The shell says when its trap is set and when it ran to its end;
    // its sleep does not hold what it says into. The owner is back before
    // the chain has said that it ran: it did not wait for the chain's end,
    // which comes seconds after kEndWait. TearDown checks the reaping.
    const struct {
        const char* name;
        Bond bond;
        bool runsToItsEnd;
    } cases[] = {{"chain", Bond::Detached, true}, {"query", Bond::Tied, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo events(dir_.file("events"));
        ASSERT_TRUE(events.isOpen());
        UniqueFd exited;
        {
            Loop loop;
            const auto child = Child::start(
                loop.get(), "sh",
                {"-c", "exec 3>" + events.path() +
                           "; trap '' TERM; echo trapped >&3; sleep 4 3>&-; echo ran >&3"},
                c.bond, [](const ChildResult&) {});
            EXPECT_EQ(events.readLine(), "trapped");
            exited = UniqueFd(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
        }
        // Dropped: the owner is back.
        EXPECT_EQ(events.readNow(), "") << "the owner waited for the chain's end";
        // All it said, once it has ended: killed, or at the end of its chain.
        EXPECT_EQ(events.readToEnd(), c.runsToItsEnd ? "ran\n" : "");
        ASSERT_TRUE(exited.valid());
        waitUntilReaped(exited);
    }
}

// Takes CAP_KILL from this thread's effective set: root then signals only
// processes of its own user, as any user does.
bool dropKillCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0)
        return false;
    data[CAP_TO_INDEX(CAP_KILL)].effective &= ~CAP_TO_MASK(CAP_KILL);
    return ::syscall(SYS_capset, &header, data.data()) == 0;
}

TEST_F(ToolCalls, DroppedQueryIsWaitedForOnceWhenItsKillIsRefused) {
    // pkexec authorised between the withdrawal and the kill runs as root,
    // and the kill is refused: the query was waited for kEndWait in all, and
    // is not waited for again. Here the query takes SIGTERM by becoming
    // nobody's, and the test, root without CAP_KILL, may then no longer
    // signal it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to hand the query to another user";
    Fifo events(dir_.file("events"));
    ASSERT_TRUE(events.isOpen());
    const std::string becomeNobody =
        "exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 3";
    EXPECT_EXIT(
        {
            sys::EventLoop loop;
            auto child = Child::start(loop, "sh",
                                      {"-c", "trap '" + becomeNobody + "' TERM; echo $$ >" +
                                                 events.path() + "; while :; do sleep 0.01; done"},
                                      Bond::Tied, [](const ChildResult&) {});
            const std::string pid = events.readLine();
            if (pid.empty() || !dropKillCapability())
                std::_Exit(2);
            const auto started = std::chrono::steady_clock::now();
            child.reset();
            const auto took = std::chrono::steady_clock::now() - started;
            // It did become nobody's, and is out of reach.
            if (::kill(std::stoi(pid), 0) == 0 || errno != EPERM)
                std::_Exit(3);
            // Waited for until the kill, a little less than kEndWait; waited
            // for again after the refused kill, a whole kEndWait more.
            std::_Exit(took < Child::kEndWait * 7 / 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ToolCalls, QueryDroppedUnfinishedIsStoppedAndReaped) {
    // Dropped while pkexec waits for the user (the window could not be
    // made): the query is withdrawn, not answered. A child that can no
    // longer be signalled (pkexec running the tool as root; here one that
    // ignores SIGTERM) is waited for instead. TearDown checks the reaping.
    // Each pkexec says on the FIFO when it is where the case puts it.
    const struct {
        const char* name;
        std::string pkexec;
        bool toolRuns;
    } cases[] = {
        {"waiting for authentication",
         "echo waiting >@DIR@/events\n"
         "i=0\nwhile [ \"$i\" -lt 1000 ]; do i=$((i + 1)); sleep 0.02; done\nexec \"$@\"\n",
         false},
        {"past the point of no return",
         "trap '' TERM\necho waiting >@DIR@/events\nsleep 0.3\nexec \"$@\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.file("tool.log"));
        writeScript("pkexec", c.pkexec);
        Fifo events(dir_.file("events"));
        ASSERT_TRUE(events.isOpen());
        {
            Loop loop;
            bool ended = false;
            const auto child =
                getTovrikStatus(loop.get(), [&](const StatusResult&) { ended = true; });
            // Dropped only once the child is where the case puts it: a
            // loaded machine may not have started the shell yet.
            EXPECT_EQ(events.readLine(), "waiting");
            loop.get().turn();
            EXPECT_FALSE(ended);
        }
        // Reaped, so whatever the child was to do has happened by now (a
        // child left running would also fail TearDown's zombie check).
        EXPECT_EQ(toolRan(), c.toolRuns);
    }
}

TEST_F(ToolCalls, DetachedChildKeepsToItself) {
    // A switch's chain is out of our process group and session (no signal
    // from our terminal reaches it) and ignores SIGPIPE (it outlives its
    // reader); a query's child is neither.
    const char* const script =
        "set -- $(cut -d' ' -f5,6 /proc/$$/stat); echo \"$$ $1 $2\"; "
        "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status";
    // As the program's set-up leaves it, since only an ignored disposition
    // survives exec.
    const auto saved = std::signal(SIGPIPE, SIG_IGN);
    for (const Bond bond : {Bond::Detached, Bond::Tied}) {
        const bool detached = bond == Bond::Detached;
        SCOPED_TRACE(detached ? "detached" : "tied");
        const ChildResult run = runChild("sh", {"-c", script}, bond);
        EXPECT_EQ(sys::describeFailure(run), "");
        long pid = 0, group = 0, session = 0;
        unsigned long long ignored = 0;
        std::istringstream in(run.output);
        in >> pid >> group >> session >> std::hex >> ignored;
        ASSERT_FALSE(in.fail()) << run.output;
        EXPECT_EQ(group == pid && session == pid, detached) << run.output;
        EXPECT_EQ(group == ::getpgrp(), !detached) << run.output;
        EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, detached ? 1u : 0u) << run.output;
    }
    (void)std::signal(SIGPIPE, saved);
}

TEST_F(ToolCalls, WithdrawnChildEndsByTheSignal) {
    // pkexec waiting for the authentication is withdrawn with SIGTERM; its
    // output so far is kept. A root caller withdraws no detached chain:
    // pkexec asks root nothing, and the signal could only cut the chain off.
    for (const Bond bond : {Bond::Tied, Bond::Detached}) {
        const bool refused = bond == Bond::Detached && ::geteuid() == 0;
        SCOPED_TRACE(bond == Bond::Tied ? "tied" : "detached");
        Fifo events(dir_.file("events"));
        ASSERT_TRUE(events.isOpen());
        Loop loop;
        std::optional<ChildResult> run;
        const auto child = Child::start(
            loop.get(), "sh", {"-c", "echo asked; echo asked >'" + events.path() + "'; sleep 1"},
            bond, [&](ChildResult r) { run = std::move(r); });
        EXPECT_EQ(events.readLine(), "asked");
        EXPECT_EQ(child->withdraw(), !refused);
        ASSERT_TRUE(loop.turnUntil([&] { return run.has_value(); }));
        EXPECT_EQ(sys::describeFailure(*run), refused ? "" : "killed by signal 15 (Terminated)");
        EXPECT_EQ(std::holds_alternative<sys::Withdrawn>(run->outcome), !refused);
        EXPECT_EQ(isDismissed(*run), !refused);
        EXPECT_EQ(run->output, "asked\n");
    }
}

} // namespace
