// The desktop-settings watcher against a real X server (a private Xvfb) and
// Debian's real settings manager, xsettingsd: no manager, a manager starting,
// reloading, going away and a new one announcing itself; and a hand-made
// manager that publishes a broken property, one longer than a request, or
// none yet. What is wrong is said on stderr, once; what is ordinary is not.
#include "ui/x11/xsettings_client.h"

#include "../probe/temp_dir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using ui::detail::XSettingsClient;
using ui::detail::XSettingColor;
using ui::detail::XSettings;

namespace {

// A child process of the test, killed and reaped at the latest when the test
// ends; it dies with the test even on SIGKILL.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& display, int keepFd = -1) {
        std::vector<char*> args(argv.size() + 1, nullptr);
        std::transform(argv.begin(), argv.end(), args.begin(),
                       [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (keepFd >= 0)
                ::fcntl(keepFd, F_SETFD, 0);
            if (!display.empty())
                ::setenv("DISPLAY", display.c_str(), 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        if (pid_ < 0)
            ADD_FAILURE() << "fork failed";
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(SIGKILL); }

    void signal(int number) const { ::kill(pid_, number); }
    void stop(int number) {
        if (pid_ <= 0)
            return;
        ::kill(pid_, number);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// An Xvfb of our own, on a display number it picks itself.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                     "tcp", "-noreset", "-screen", "0", "640x480x24"},
            std::string(), fds[1]);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            ADD_FAILURE() << "Xvfb did not name its display";
        else
            name_ = ":" + number;
    }
    const std::string& name() const { return name_; }

  private:
    std::unique_ptr<Child> server_;
    std::string name_;
};

// Serves the watcher as the event loop would until `done` holds; false after
// 10 seconds without. `nudge`, when given, runs at the start and then every
// 250 ms while waiting.
bool serveUntil(XSettingsClient& settings, const std::function<bool()>& done,
                const std::function<void()>& nudge = {}) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto nextNudge = Clock::now();
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        auto until = deadline;
        if (nudge) {
            if (now >= nextNudge) {
                nudge();
                nextNudge = now + milliseconds(250);
            }
            until = std::min(until, nextNudge);
        }
        const auto left = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
        std::vector<pollfd> fds;
        const int wait = sys::pollTimeout(settings.prepare(fds), Clock::now());
        const int timeout = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
        ::poll(fds.data(), fds.size(), timeout);
        settings.dispatch(fds, false);
    }
    return true;
}

// Serves the watcher once its connection has something to read: what the
// server sent it before a round trip of another client's has ended.
bool serveWhatCame(XSettingsClient& settings) {
    std::vector<pollfd> fds;
    // Already taken in from the connection: due at once.
    const bool due = sys::pollTimeout(settings.prepare(fds), std::chrono::steady_clock::now()) == 0;
    if (fds.empty() || (!due && ::poll(fds.data(), fds.size(), 10000) <= 0))
        return false;
    settings.dispatch(fds, false);
    return true;
}

template <typename T> T valueOf(const XSettings& settings, const std::string& name) {
    const auto it = settings.values.find(name);
    if (it == settings.values.end() || !std::holds_alternative<T>(it->second.value))
        return T{};
    return std::get<T>(it->second.value);
}

std::string themeName(const XSettings& settings) {
    return valueOf<std::string>(settings, "Net/ThemeName");
}

std::string managerConfig(const std::string& themeName) {
    return "Net/ThemeName \"" + themeName +
           "\"\n"
           "Qt/ActiveColor (4369, 8738, 13107, 65535)\n"
           "Gtk/FontName \"Noto Sans CJK SC 10.5\"\n"
           "Xft/DPI 98304\n";
}

TEST(XSettingsClient, FollowsXsettingsd) {
    const Xvfb x;
    ASSERT_FALSE(x.name().empty());
    const TempDir dir;
    std::vector<XSettings> seen;
    testing::internal::CaptureStderr();
    XSettingsClient settings(x.name(), [&](const XSettings& s) { seen.push_back(s); });
    ASSERT_TRUE(settings.isConnected()) << settings.error();

    // No manager: no settings and nothing wrong.
    EXPECT_TRUE(settings.settings().values.empty());
    EXPECT_EQ(settings.error(), "");

    const std::string config = dir.write("xsettingsd.conf", managerConfig("deepin-dark"));
    auto manager = std::make_unique<Child>(
        std::vector<std::string>{"xsettingsd", "-c", config}, x.name());
    ASSERT_TRUE(serveUntil(settings, [&] { return !seen.empty(); })) << settings.error();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(themeName(seen[0]), "deepin-dark");
    EXPECT_EQ(valueOf<XSettingColor>(seen[0], "Qt/ActiveColor"),
              (XSettingColor{4369, 8738, 13107, 65535}));
    EXPECT_EQ(valueOf<std::string>(seen[0], "Gtk/FontName"), "Noto Sans CJK SC 10.5");
    EXPECT_EQ(valueOf<std::int32_t>(seen[0], "Xft/DPI"), 98304);
    EXPECT_EQ(settings.settings(), seen[0]);

    // A reload with the same values brings a new serial but no call.
    // xsettingsd can miss a SIGHUP that comes just before it waits for X
    // events, so the reload is asked for again until it shows.
    const auto reload = [&] { manager->signal(SIGHUP); };
    const std::uint32_t serial = settings.settings().serial;
    ASSERT_TRUE(
        serveUntil(settings, [&] { return settings.settings().serial != serial; }, reload));
    EXPECT_EQ(seen.size(), 1u);

    dir.write("xsettingsd.conf", managerConfig("deepin"));
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 2; }, reload));
    EXPECT_EQ(themeName(seen[1]), "deepin");

    // The manager goes: back to no settings.
    manager->stop(SIGTERM);
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 3; }));
    EXPECT_TRUE(seen[2].values.empty());
    EXPECT_EQ(settings.error(), "");

    // A new one is found through its announcement.
    dir.write("xsettingsd.conf", managerConfig("deepin-dark"));
    manager = std::make_unique<Child>(std::vector<std::string>{"xsettingsd", "-c", config},
                                      x.name());
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 4; }));
    EXPECT_EQ(themeName(seen[3]), "deepin-dark");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A manager of our own on a second connection, which can publish anything.
class HandMadeManager {
  public:
    explicit HandMadeManager(const std::string& display)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_)
            return;
        root_ = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
        property_ = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
    }
    HandMadeManager(const HandMadeManager&) = delete;
    HandMadeManager& operator=(const HandMadeManager&) = delete;
    ~HandMadeManager() {
        if (display_)
            XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ != nullptr; }

    void publish(std::string_view bytes) {
        XChangeProperty(display_, window_, property_, property_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        XSync(display_, False);
    }
    // Takes the selection and tells the root window's listeners, as the
    // ICCCM has a manager do.
    void announce() {
        const Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root_;
        event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long>(selection);
        event.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root_, False, StructureNotifyMask, &event);
        XFlush(display_);
    }
    // Whether a client watches the manager's window for property changes.
    bool isWatched() const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window_, &attributes) != 0 &&
               (attributes.all_event_masks & PropertyChangeMask) != 0;
    }
    void quit() {
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }

  private:
    Display* display_;
    ::Window root_ = None;
    ::Window window_ = None;
    Atom property_ = None;
};

TEST(XSettingsClient, TellsWhyABrokenPropertyIsNotTaken) {
    const Xvfb x;
    ASSERT_FALSE(x.name().empty());
    std::vector<XSettings> seen;
    XSettingsClient settings(x.name(), [&](const XSettings& s) { seen.push_back(s); });
    HandMadeManager manager(x.name());
    ASSERT_TRUE(manager.isOpen());

    testing::internal::CaptureStderr();
    manager.publish("\x07 not a settings property");
    manager.announce();
    ASSERT_TRUE(serveUntil(settings, [&] { return !settings.error().empty(); }));
    EXPECT_NE(settings.error().find("byte order 7"), std::string::npos) << settings.error();
    EXPECT_TRUE(settings.settings().values.empty());
    EXPECT_TRUE(seen.empty());
    // Broken the same way again: read again, not said again.
    manager.publish("\x07 still not a settings property");
    ASSERT_TRUE(serveWhatCame(settings));
    EXPECT_NE(settings.error().find("byte order 7"), std::string::npos) << settings.error();

    // Mended: one Integer setting, MSB first.
    using namespace std::string_view_literals;
    manager.publish("\x01\x00\x00\x00" "\x00\x00\x00\x02" "\x00\x00\x00\x01"
                    "\x00\x00\x00\x03" "Int\x00" "\x00\x00\x00\x02" "\x00\x00\x00\x05"sv);
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 1; }));
    EXPECT_EQ(settings.error(), "");
    EXPECT_EQ(valueOf<std::int32_t>(seen[0], "Int"), 5);

    // Longer than the first request for it asks for (4 KiB): read whole.
    const std::string longValue(10000, 'x');
    manager.publish(std::string("\x01\x00\x00\x00" "\x00\x00\x00\x03" "\x00\x00\x00\x01"
                                "\x01\x00\x00\x04" "Long" "\x00\x00\x00\x03" "\x00\x00\x27\x10"sv) +
                    longValue);
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 2; })) << settings.error();
    const std::string read = valueOf<std::string>(seen[1], "Long");
    EXPECT_EQ(read.size(), longValue.size()) << settings.error();
    EXPECT_TRUE(read == longValue);

    manager.quit();
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 3; }));
    EXPECT_TRUE(seen[2].values.empty());
    // Said once, with what the program does instead; the mended property
    // and the manager's going are no errors.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tovrik-control: warning: the desktop's settings do not read: unknown byte order 7; "
              "using the default theme and font\n");
}

TEST(XSettingsClient, AManagerThatHasNotPublishedYetIsNoError) {
    // It owns the selection and has announced itself, its settings come a
    // moment later: nothing is wrong meanwhile, and they are taken then.
    const Xvfb x;
    ASSERT_FALSE(x.name().empty());
    std::vector<XSettings> seen;
    XSettingsClient settings(x.name(), [&](const XSettings& s) { seen.push_back(s); });
    HandMadeManager manager(x.name());
    ASSERT_TRUE(manager.isOpen());

    testing::internal::CaptureStderr();
    manager.announce();
    // Once the watcher watches the manager's window, it has looked there.
    ASSERT_TRUE(serveUntil(settings, [&] { return manager.isWatched(); }));
    EXPECT_EQ(settings.error(), "");
    EXPECT_TRUE(settings.settings().values.empty());
    using namespace std::string_view_literals;
    manager.publish("\x01\x00\x00\x00" "\x00\x00\x00\x02" "\x00\x00\x00\x01"
                    "\x00\x00\x00\x03" "Int\x00" "\x00\x00\x00\x02" "\x00\x00\x00\x07"sv);
    ASSERT_TRUE(serveUntil(settings, [&] { return seen.size() == 1; })) << settings.error();
    EXPECT_EQ(valueOf<std::int32_t>(seen[0], "Int"), 7);
    EXPECT_EQ(settings.error(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(XSettingsClient, WithoutADisplaySaysWhyAndWaitsOnNothing) {
    std::vector<XSettings> seen;
    testing::internal::CaptureStderr();
    XSettingsClient settings("/nonexistent/socket:0",
                             [&](const XSettings& s) { seen.push_back(s); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tovrik-control: warning: cannot open the display \"/nonexistent/socket:0\" for the "
              "desktop's settings; using the default theme and font\n");
    EXPECT_FALSE(settings.isConnected());
    EXPECT_NE(settings.error().find("/nonexistent/socket:0"), std::string::npos)
        << settings.error();
    std::vector<pollfd> fds;
    EXPECT_FALSE(settings.prepare(fds).when());
    EXPECT_TRUE(fds.empty());
    settings.dispatch(fds, false);
    EXPECT_TRUE(settings.settings().values.empty());
    EXPECT_TRUE(seen.empty());
}

} // namespace
