// What the whole process shares, set up in one place: once, at the start of
// main before any thread, so that nothing later changes it behind another
// thread's back. The signal mask and dispositions, the environment handed to
// the children, and the variables of our own environment that are given a
// value only later; and ending by a signal once everything is down.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <span>
#include <string_view>

namespace sys {

// Opens each of fds 0-2 that is closed on /dev/null, for reading and
// writing and inherited by the children. A launcher may start us with them
// closed; the next file, socket or pipe opened would take their place, and
// a write meant for stdout or stderr (ours or a child's) would land in it.
// First thing in main, before anything opens a file. 0, or the errno of
// the failed open.
int openClosedStandardStreams();

// The signals that ask the program to end.
inline constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGHUP, SIGINT};

// Signals: whatever the launcher left blocked is unblocked; SIGPIPE is
// ignored (a write to a pipe without a reader fails with EPIPE instead, and
// a detached child keeps it ignored through exec, see Bond); SIGCHLD is at
// its default, since an ignored one has the kernel reap our children unseen;
// SIGTERM, SIGHUP and SIGINT are blocked, for EndingSignals to read, but
// for one that the launcher left ignored (nohup, a shell's background job),
// which stays ignored. The children's environment is the environment as it
// is now. Each of `laterVariables` is given a place in our own environment,
// empty (which its readers take for unset) unless the launcher set it: see
// setLaterVariable.
void setUpProcess(std::span<const std::string_view> laterVariables = {});

// The environment every child is started with: the one the program was
// started with (environ itself before setUpProcess).
char* const* childEnvironment();

// Gives `name`, one of setUpProcess's laterVariables, `value` in our own
// environment, written in place: no other thread's getenv can meet an
// environment being rebuilt, and no child sees it. For the thread that is
// the variable's only reader. False when `name` had no place, the launcher
// set it, or `value` does not fit (kLaterValueSize).
inline constexpr std::size_t kLaterValueSize = 1024;
bool setLaterVariable(std::string_view name, std::string_view value);

// An ending signal that is blocked and pending (no one read it), else 0.
int pendingEndingSignal();

// Ends the program by `signal` with its default action, as if it had never
// been caught.
[[noreturn]] void endBySignal(int signal);

} // namespace sys
