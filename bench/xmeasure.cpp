// Measures one run of a window program on an X server of its own, from the
// outside, the way a user meets it: exec to mapped, exec to first paint, CPU
// and wake-ups while idle, memory, tap to notice, notice hide time, close.
// With --pointer, also what a pointer moving at 60 Hz costs: over the empty
// part of the idle window, and over the upper half of the busy one (half of
// the busy span still, half moving).
//
//   tovrik-xmeasure [--label L] [--idle S] [--tap] [--pointer] [--spinning]
//                   [--stamp FILE] [--env NAME=VALUE]... -- PROGRAM [ARG...]
//   tovrik-xmeasure --summarize FILE [--labels REFERENCE,LABEL...] [--versus A:B,...]
//
// A run prints one line of key=value pairs; --summarize turns such lines into
// the table of medians; --versus prints the ratio of A's busy CPU to B's.
// TOVRIK_BENCH_WORK (the simulated switch's seconds) makes the tap measure
// the busy window's CPU; --spinning takes a program that is busy all the
// time (the floor's spinner) and reports its idle span as busy.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- clocks

double monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall clock, to compare with the stamp that the simulated tool writes.
double wallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------- /proc

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime + stime of every thread of the process, in clock ticks.
long cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields after the command name start at 3 (state); utime is 14, stime 15.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) {
            utime = std::atol(field.c_str());
        } else if (index == 15) {
            stime = std::atol(field.c_str());
        }
    }
    return utime + stime;
}

long statusValue(const std::string& statusText, const char* key) {
    const auto at = statusText.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::atol(statusText.c_str() + at + std::strlen(key));
}

long statusKb(pid_t pid, const char* key) {
    return statusValue(readFile("/proc/" + std::to_string(pid) + "/status"), key);
}

// A field of /proc/PID/smaps_rollup in KiB (the whole address space summed),
// or -1. PSS shares each page among the processes that map it; USS counts
// the pages that only this process maps (Private_Clean + Private_Dirty).
// Its clean part, pages of shared libraries that no other process maps at
// that moment, comes and goes with the rest of the machine; the anonymous
// part (heap, stacks, the driver's buffers) is the process's own.
long rollupKb(pid_t pid, const char* key) {
    return statusValue(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"), key);
}

long ussKb(pid_t pid) {
    const long clean = rollupKb(pid, "\nPrivate_Clean:");
    const long dirty = rollupKb(pid, "\nPrivate_Dirty:");
    return clean < 0 || dirty < 0 ? -1 : clean + dirty;
}

// Context switches summed over the live threads: each voluntary one is a
// thread going back to sleep, so their count is the count of wake-ups.
long contextSwitches(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string status = readFile(taskDir + "/" + entry->d_name + "/status");
        total += std::max(0L, statusValue(status, "\nvoluntary_ctxt_switches:"));
        total += std::max(0L, statusValue(status, "nonvoluntary_ctxt_switches:"));
    }
    closedir(dir);
    return total;
}

// CPU time of the live threads in nanoseconds (schedstat), finer than ticks
// for the small shares of a busy window.
double cpuNs(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (dir == nullptr) {
        return 0;
    }
    double total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            total += std::strtod(readFile(taskDir + "/" + entry->d_name + "/schedstat").c_str(),
                                 nullptr);
        }
    }
    closedir(dir);
    return total;
}

struct Usage {
    long ticks = 0;
    long switches = 0;
    double ns = 0;
};

Usage usageOf(pid_t pid) {
    return {cpuTicks(pid), contextSwitches(pid), cpuNs(pid)};
}


// ---------------------------------------------------------------- results

struct Result {
    std::vector<std::pair<std::string, std::string>> fields;
    void put(const std::string& key, double value, int decimals = 1) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        fields.emplace_back(key, text);
    }
    void put(const std::string& key, long value) {
        fields.emplace_back(key, std::to_string(value));
    }
    void putText(const std::string& key, const std::string& value) {
        fields.emplace_back(key, value);
    }
    void print() const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::printf("%s%s=%s", i == 0 ? "" : " ", fields[i].first.c_str(),
                        fields[i].second.c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
};

// A busy span's CPU milliseconds per second and frames per second.
void putBusy(Result& result, const Usage& from, const Usage& to, long frames, double ms,
             const std::string& prefix = "busy") {
    result.put(prefix + "_cpu_ms_s", (to.ns - from.ns) / 1e6 / (ms / 1000), 1);
    result.put(prefix + "_fps", static_cast<double>(frames) / (ms / 1000), 1);
}

// ---------------------------------------------------------------- X

int lastXError = 0;
int onXError(Display* /*display*/, XErrorEvent* error) {
    lastXError = error->error_code;
    return 0;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb; // 0xRRGGBB
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

int maskShift(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1U) == 0) {
        mask >>= 1U;
        ++shift;
    }
    return shift;
}

std::optional<Image> grab(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    lastXError = 0;
    XImage* ximage =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (ximage == nullptr) {
        return std::nullopt;
    }
    Image image;
    image.width = ximage->width;
    image.height = ximage->height;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height);
    const int rs = maskShift(ximage->red_mask);
    const int gs = maskShift(ximage->green_mask);
    const int bs = maskShift(ximage->blue_mask);
    const bool direct = ximage->bits_per_pixel == 32;
    for (int y = 0; y < image.height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(ximage->data + y * ximage->bytes_per_line);
        for (int x = 0; x < image.width; ++x) {
            const unsigned long pixel = direct ? row[x] : XGetPixel(ximage, x, y);
            const auto r = static_cast<std::uint32_t>((pixel & ximage->red_mask) >> rs) & 0xFFU;
            const auto g = static_cast<std::uint32_t>((pixel & ximage->green_mask) >> gs) & 0xFFU;
            const auto b = static_cast<std::uint32_t>((pixel & ximage->blue_mask) >> bs) & 0xFFU;
            image.rgb[static_cast<std::size_t>(y) * image.width + x] = (r << 16U) | (g << 8U) | b;
        }
    }
    XDestroyImage(ximage);
    return image;
}

// Pixels of the notice's opaque red (anti-aliased edges left out).
int redPixels(const Image& image) {
    return static_cast<int>(std::count_if(image.rgb.begin(), image.rgb.end(), [](std::uint32_t c) {
        return (c >> 16U) >= 200 && ((c >> 8U) & 0xFFU) <= 80 && (c & 0xFFU) <= 80;
    }));
}

// Dark pixels: some text has been drawn.
int darkPixels(const Image& image) {
    return static_cast<int>(std::count_if(image.rgb.begin(), image.rgb.end(), [](std::uint32_t c) {
        return (c >> 16U) + ((c >> 8U) & 0xFFU) + (c & 0xFFU) < 3 * 110;
    }));
}

bool near(std::uint32_t a, std::uint32_t b) {
    for (unsigned shift : {0U, 8U, 16U}) {
        const int da = static_cast<int>((a >> shift) & 0xFFU);
        const int db = static_cast<int>((b >> shift) & 0xFFU);
        if (std::abs(da - db) > 6) {
            return false;
        }
    }
    return true;
}

// The first full-width button: the first band of at least 12 rows in which
// both sides of the window show one colour other than the background.
std::optional<std::pair<int, int>> firstButton(const Image& image) {
    if (image.width < 60 || image.height < 40) {
        return std::nullopt;
    }
    const std::uint32_t background = image.at(image.width - 2, image.height - 2);
    // Inside the buttons' faces, clear of the window's margins and of the
    // centred text.
    const int left = image.width / 8;
    const int right = image.width - 1 - image.width / 8;
    int bandStart = -1;
    std::uint32_t bandColour = 0;
    for (int y = 0; y < image.height; ++y) {
        const std::uint32_t a = image.at(left, y);
        const bool inBand = !near(a, background) && near(a, image.at(right, y)) &&
                            near(a, image.at(left + 3, y)) && near(a, image.at(right - 3, y));
        if (inBand && bandStart >= 0 && near(a, bandColour)) {
            continue;
        }
        if (bandStart >= 0 && y - bandStart >= 12) {
            return std::make_pair(image.width / 2, (bandStart + y) / 2);
        }
        bandStart = inBand ? y : -1;
        bandColour = a;
    }
    return std::nullopt;
}

struct Atoms {
    Atom netWmName;
    Atom utf8String;
    Atom wmProtocols;
    Atom wmDeleteWindow;
};

std::string windowTitle(Display* display, Window window, const Atoms& atoms) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, atoms.netWmName, 0, 1024, False, atoms.utf8String,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    if (title.empty()) {
        XTextProperty property{};
        if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
            char** list = nullptr;
            int listCount = 0;
            if (Xutf8TextPropertyToTextList(display, &property, &list, &listCount) >= Success &&
                listCount > 0) {
                title = list[0];
                XFreeStringList(list);
            }
            XFree(property.value);
        }
    }
    return title;
}

// ---------------------------------------------------------------- the run

// The span after the mapping whose CPU time is reported.
constexpr double kAfterMapMs = 5000;

struct Options {
    std::string label = "run";
    std::string title = "Tovrik系统控制";
    double idleSeconds = 10;
    double timeoutSeconds = 30;
    double settleMs = 1000;
    bool tap = false;
    // Measures the moving pointer's cost too.
    bool pointer = false;
    // The program turns a spinner all the time: its idle span is a busy one.
    bool spinning = false;
    std::string stampFile;
    std::vector<std::string> environment; // NAME=VALUE set for the program only
    std::vector<char*> command;
};

struct Run {
    Display* display = nullptr;
    Atoms atoms{};
    int damageEvent = 0;
    pid_t pid = -1;
    int pidfd = -1;
    bool exited = false;
    int waitStatus = 0;
    double exitAt = 0;
    Window target = None;
    double execAt = 0;
    double mapAt = 0;
    Usage atMap{};
    double lastDamageAt = 0;
    Time lastDamageTime = 0; // the server's, which our own delays do not shift
    long damageCount = 0;
    std::map<Window, Damage> damages;
};

// Handles the X events that are queued; `onDamage` sees each damage of the
// target window after its region has been taken back.
void drainEvents(Run& run, const Options& options, const std::function<void(double)>& onDamage) {
    while (XPending(run.display) > 0) {
        XEvent event{};
        XNextEvent(run.display, &event);
        const double now = monoMs();
        if (event.type == CreateNotify) {
            const Window window = event.xcreatewindow.window;
            run.damages[window] = XDamageCreate(run.display, window, XDamageReportNonEmpty);
        } else if (event.type == MapNotify && run.target == None) {
            const Window window = event.xmap.window;
            if (windowTitle(run.display, window, run.atoms) == options.title) {
                run.target = window;
                run.mapAt = now;
                run.atMap = usageOf(run.pid);
            }
        } else if (event.type == run.damageEvent + XDamageNotify) {
            const auto* damage = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            XDamageSubtract(run.display, damage->damage, None, None);
            if (damage->drawable == run.target && run.target != None) {
                run.lastDamageAt = now;
                run.lastDamageTime = damage->timestamp;
                ++run.damageCount;
                if (onDamage) {
                    onDamage(now);
                }
            }
        }
    }
}

void reapIfEnded(Run& run) {
    if (run.exited) {
        return;
    }
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
        run.exited = true;
        run.waitStatus = status;
        run.exitAt = monoMs();
    }
}

// Serves X events until `done` holds, the deadline passes or the child ends.
// Returns whether `done` held.
bool pumpUntil(Run& run, const Options& options, double deadline, const std::function<bool()>& done,
               const std::function<void(double)>& onDamage = {}) {
    for (;;) {
        drainEvents(run, options, onDamage);
        if (done && done()) {
            return true;
        }
        reapIfEnded(run);
        const double now = monoMs();
        if (run.exited || now >= deadline) {
            return false;
        }
        pollfd fds[2] = {{ConnectionNumber(run.display), POLLIN, 0}, {run.pidfd, POLLIN, 0}};
        const int count = run.pidfd >= 0 ? 2 : 1;
        const int waitMs =
            std::min(run.pidfd >= 0 ? 1000 : 20, static_cast<int>(std::ceil(deadline - now)));
        poll(fds, count, waitMs);
    }
}

std::optional<double> readStamp(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    const std::string text = readFile(path);
    if (text.empty()) {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr) * 1e3;
}

void spawn(Run& run, const Options& options) {
    // The child notes the moment just before exec in a shared page.
    auto* execClock = static_cast<double*>(
        mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *execClock = 0;
    run.pid = fork();
    if (run.pid == 0) {
        close(ConnectionNumber(run.display));
        // For stage timers in scratch builds: the same clock's exec moment.
        *execClock = monoMs();
        setenv("XMEASURE_EXEC_MONO_MS", std::to_string(*execClock).c_str(), 1);
        for (const std::string& assignment : options.environment) {
            putenv(const_cast<char*>(assignment.c_str()));
        }
        execvp(options.command[0], options.command.data());
        std::perror(options.command[0]);
        _exit(127);
    }
    run.pidfd = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
    // The child has run past the store once it has exec'd or failed; wait for it.
    while (*execClock == 0) {
        reapIfEnded(run);
        if (run.exited) {
            break;
        }
        usleep(100);
    }
    run.execAt = *execClock != 0 ? *execClock : monoMs();
    munmap(execClock, sizeof(double));
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal") + std::to_string(WTERMSIG(status));
    }
    return "unknown";
}

// The pointer's moves: 60 a second, as a mouse reports them.
constexpr double kPointerIntervalMs = 1000.0 / 60;
// Pixels per move.
constexpr int kPointerStep = 6;
// How long the pointer moves over the idle window.
constexpr double kPointerSpanMs = 3000;

void pointerTo(Run& run, int x, int y) {
    Window child = None;
    int rootX = 0;
    int rootY = 0;
    XTranslateCoordinates(run.display, run.target, DefaultRootWindow(run.display), x, y, &rootX,
                          &rootY, &child);
    XTestFakeMotionEvent(run.display, -1, rootX, rootY, CurrentTime);
    XFlush(run.display);
}

// Moves the pointer to and fro between two points of the window for `ms`,
// serving X events meanwhile.
void movePointer(Run& run, const Options& options, std::pair<int, int> from,
                 std::pair<int, int> to, double ms, const std::function<void(double)>& onDamage) {
    const double start = monoMs();
    const int dx = to.first - from.first;
    const int dy = to.second - from.second;
    const int length = std::max(1, static_cast<int>(std::hypot(dx, dy)));
    int travelled = 0;
    for (double next = start; next < start + ms; next += kPointerIntervalMs) {
        pumpUntil(run, options, next, {}, onDamage);
        const int phase = travelled % (2 * length);
        const int along = phase < length ? phase : 2 * length - phase;
        pointerTo(run, from.first + dx * along / length, from.second + dy * along / length);
        travelled += kPointerStep;
    }
    pumpUntil(run, options, start + ms, {}, onDamage);
}

// The rows of the window below everything drawn on it, where a pointer is
// over nothing: [top, bottom), if there are a few.
std::optional<std::pair<int, int>> emptyBand(const Image& image) {
    const std::uint32_t background = image.at(image.width - 2, image.height - 2);
    int last = -1;
    for (int y = 0; y < image.height - 2; ++y) {
        for (int x = 2; x < image.width - 2; ++x) {
            if (!near(image.at(x, y), background)) {
                last = y;
                break;
            }
        }
    }
    const int top = last + 8;
    const int bottom = image.height - 8;
    if (bottom - top < 8) {
        return std::nullopt;
    }
    return std::make_pair(top, bottom);
}

// The idle window with the pointer moving over its empty part: frames and CPU.
void measureIdlePointer(Run& run, const Options& options, Result& result) {
    const auto image = grab(run.display, run.target);
    const auto band = image ? emptyBand(*image) : std::nullopt;
    if (!band) {
        result.putText("pointer_error", "no_empty_part");
        return;
    }
    const int y = (band->first + band->second) / 2;
    const std::pair<int, int> from{image->width / 8, y};
    const std::pair<int, int> to{image->width - image->width / 8, y};
    // In over nothing, then still until whatever entering drew has passed.
    pointerTo(run, from.first, from.second);
    pumpUntil(run, options, monoMs() + 500, {});
    const Usage before = usageOf(run.pid);
    const long framesBefore = run.damageCount;
    const double ms = kPointerSpanMs;
    movePointer(run, options, from, to, ms, {});
    const Usage after = usageOf(run.pid);
    result.put("pointer_idle_frames", run.damageCount - framesBefore);
    result.put("pointer_idle_ticks", after.ticks - before.ticks);
    result.put("pointer_idle_cpu_ms_s", (after.ns - before.ns) / 1e6 / (ms / 1000), 1);
}

// Taps the first button as wide as the window's content and follows the red notice it brings up
// until it has gone again.
void measureNotice(Run& run, const Options& options, Result& result) {
    const auto image = grab(run.display, run.target);
    auto button = image ? firstButton(*image) : std::nullopt;
    if (!button) {
        result.putText("tap_error", "no_button_found");
        return;
    }
    Window root = DefaultRootWindow(run.display);
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    XTranslateCoordinates(run.display, run.target, root, button->first, button->second, &rootX,
                          &rootY, &child);
    // Without a window manager nobody hands the focus over on a click.
    XSetInputFocus(run.display, run.target, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(run.display, -1, rootX, rootY, CurrentTime);
    XFlush(run.display);
    // Let the hover frames pass.
    pumpUntil(run, options, monoMs() + 400, {});
    XTestFakeButtonEvent(run.display, 1, True, CurrentTime);
    XFlush(run.display);
    usleep(30000);
    XTestFakeButtonEvent(run.display, 1, False, CurrentTime);
    XFlush(run.display);
    const double releaseAt = monoMs();
    const double releaseWall = wallMs();

    double shownAt = 0;
    double goneAt = 0;
    // While the chain runs the spinner turns: the longest spell without a
    // frame, between the first busy frame and the notice.
    long busyFrames = 0;
    Time lastBusyFrame = 0;
    Time longestStill = 0;
    auto onDamage = [&](double now) {
        if (shownAt == 0) {
            if (lastBusyFrame != 0)
                longestStill = std::max(longestStill, run.lastDamageTime - lastBusyFrame);
            lastBusyFrame = run.lastDamageTime;
            ++busyFrames;
        }
        const auto frame = grab(run.display, run.target);
        if (!frame) {
            return;
        }
        const int red = redPixels(*frame);
        if (shownAt == 0 && red >= 20) {
            shownAt = now;
        } else if (shownAt != 0 && goneAt == 0 && red == 0) {
            goneAt = now;
        }
    };
    // The simulated pkexec's authentication, as long as it is asked to take.
    const char* authDelay = std::getenv("TOVRIK_BENCH_AUTH_DELAY");
    const double authMs = authDelay ? std::atof(authDelay) * 1000 : 0;
    // The simulated tool's switch, as long as it is asked to take: the busy
    // window's cost, from the end of the press's frames to shortly before
    // the chain may end.
    const char* work = std::getenv("TOVRIK_BENCH_WORK");
    const double workMs = work ? std::atof(work) * 1000 : 0;
    if (workMs >= 1500) {
        const auto noticed = [&] { return shownAt != 0; };
        pumpUntil(run, options, releaseAt + authMs + 500, noticed, onDamage);
        const Usage from = usageOf(run.pid);
        const long framesFrom = run.damageCount;
        const double fromAt = monoMs();
        const double endAt = releaseAt + authMs + workMs - 300;
        // With the pointer: the first half with it still (on the tapped
        // button), the second with it moving over the upper half.
        const double stillEndAt = options.pointer ? (fromAt + endAt) / 2 : endAt;
        pumpUntil(run, options, stillEndAt, noticed, onDamage);
        if (shownAt == 0) {
            putBusy(result, from, usageOf(run.pid), run.damageCount - framesFrom,
                    monoMs() - fromAt);
        }
        if (options.pointer && shownAt == 0) {
            const Usage movingFrom = usageOf(run.pid);
            const long movingFramesFrom = run.damageCount;
            const double movingAt = monoMs();
            movePointer(run, options, {image->width / 3, 4}, {image->width / 3, image->height / 2},
                        endAt - movingAt, onDamage);
            if (shownAt == 0) {
                putBusy(result, movingFrom, usageOf(run.pid), run.damageCount - movingFramesFrom,
                        monoMs() - movingAt, "busy_moving");
            }
        }
    }
    pumpUntil(
        run, options, releaseAt + 3000 + authMs + workMs, [&] { return shownAt != 0; }, onDamage);
    if (shownAt == 0) {
        result.putText("tap_error", "no_notice");
        return;
    }
    result.put("tap_notice_ms", shownAt - releaseAt);
    result.put("busy_frames", static_cast<double>(busyFrames));
    result.put("busy_still_ms", static_cast<double>(longestStill));
    // The stamp is written by the chain's last command, the status report.
    std::optional<double> chainEndAt;
    if (const auto stamp = readStamp(options.stampFile); stamp && *stamp > releaseWall - 1000) {
        chainEndAt = releaseAt + (*stamp - releaseWall);
        result.put("chain_notice_ms", shownAt - *chainEndAt);
    }
    // Pending: from the end of the notice's frames to shortly before it is
    // due to hide, nothing should run. Hiding: the rest, up to the end of the
    // frames that take it away.
    const auto settled = [&] { return goneAt != 0 || monoMs() - run.lastDamageAt >= 300; };
    pumpUntil(run, options, shownAt + 4000, settled, onDamage);
    const Usage pendingFrom = usageOf(run.pid);
    const long framesFrom = run.damageCount;
    pumpUntil(
        run, options, shownAt + 4700, [&] { return goneAt != 0; }, onDamage);
    const Usage pendingTo = usageOf(run.pid);
    const long framesTo = run.damageCount;
    pumpUntil(
        run, options, shownAt + 10000, [&] { return goneAt != 0; }, onDamage);
    if (goneAt == 0) {
        result.putText("tap_error", "notice_stayed");
        return;
    }
    pumpUntil(run, options, goneAt + 3000, settled, onDamage);
    const Usage hidden = usageOf(run.pid);
    result.put("notice_shown_ms", goneAt - shownAt);
    if (chainEndAt) {
        result.put("chain_gone_ms", goneAt - *chainEndAt);
    }
    result.put("pending_ticks", pendingTo.ticks - pendingFrom.ticks);
    result.put("pending_wakeups", pendingTo.switches - pendingFrom.switches);
    result.put("pending_frames", framesTo - framesFrom);
    result.put("hide_ticks", hidden.ticks - pendingTo.ticks);
    result.put("hide_wakeups", hidden.switches - pendingTo.switches);
}

int measure(const Options& options) {
    Run run;
    run.display = XOpenDisplay(nullptr);
    if (run.display == nullptr) {
        std::fprintf(stderr, "xmeasure: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(onXError);
    int damageError = 0;
    if (XDamageQueryExtension(run.display, &run.damageEvent, &damageError) == 0) {
        std::fprintf(stderr, "xmeasure: the X server has no DAMAGE extension\n");
        return 2;
    }
    run.atoms = {XInternAtom(run.display, "_NET_WM_NAME", False),
                 XInternAtom(run.display, "UTF8_STRING", False),
                 XInternAtom(run.display, "WM_PROTOCOLS", False),
                 XInternAtom(run.display, "WM_DELETE_WINDOW", False)};
    XSelectInput(run.display, DefaultRootWindow(run.display), SubstructureNotifyMask);
    XSync(run.display, False);

    Result result;
    result.putText("label", options.label);
    spawn(run, options);
    const double deadline = run.execAt + options.timeoutSeconds * 1000;

    // Mapped, then painted.
    double paintAt = 0;
    double textAt = 0;
    Usage atPaint{};
    auto onStartDamage = [&](double now) {
        if (paintAt == 0) {
            paintAt = now;
            atPaint = usageOf(run.pid);
        }
        if (textAt == 0) {
            if (const auto frame = grab(run.display, run.target);
                frame && darkPixels(*frame) >= 50) {
                textAt = now;
            }
        }
    };
    const bool painted = pumpUntil(
        run, options, deadline, [&] { return paintAt != 0; }, onStartDamage);
    if (!painted) {
        result.putText("error", run.target == None ? "never_mapped" : "never_painted");
    } else {
        result.put("map_ms", run.mapAt - run.execAt);
        result.put("paint_ms", paintAt - run.execAt);
        result.put("paint_map_ms", paintAt - run.mapAt);
        // CPU time rather than wall time: what start-up costs, whatever else
        // the machine runs meanwhile.
        result.put("map_cpu_ticks", run.atMap.ticks);
        result.put("paint_cpu_ticks", atPaint.ticks);
        // The start-up state query's report, if the program ran one: what
        // the window still does once authentication is over.
        if (const auto stamp = readStamp(options.stampFile)) {
            const double queryEndAt = *stamp - (wallMs() - monoMs());
            result.put("query_paint_ms", paintAt - queryEndAt);
        }
        // Settle: the start-up frames end once nothing was drawn for a while.
        pumpUntil(
            run, options, deadline, [&] { return monoMs() - run.lastDamageAt >= options.settleMs; },
            onStartDamage);
        result.put("settle_ms", run.lastDamageAt - run.execAt);
        // What runs in the first seconds after the mapping: the first paint,
        // any frames after it and whatever else start-up leaves for later.
        pumpUntil(run, options, run.mapAt + kAfterMapMs, {}, onStartDamage);
        const Usage afterMap = usageOf(run.pid);
        result.put("map_ticks", afterMap.ticks - run.atMap.ticks);
        result.put("map_wakeups", afterMap.switches - run.atMap.switches);
        result.put("start_frames", run.damageCount);
        if (textAt != 0) {
            result.put("text_ms", textAt - run.execAt);
        }

        // Idle span: nothing happens on the display, so nothing should run.
        const Usage before = usageOf(run.pid);
        const long framesBefore = run.damageCount;
        pumpUntil(run, options, monoMs() + options.idleSeconds * 1000, {});
        const Usage after = usageOf(run.pid);
        result.put("idle_ticks", after.ticks - before.ticks);
        result.put("idle_wakeups", after.switches - before.switches);
        result.put("idle_frames", run.damageCount - framesBefore);
        if (options.spinning) {
            putBusy(result, before, after, run.damageCount - framesBefore,
                    options.idleSeconds * 1000);
        }
        result.put("hwm_kb", statusKb(run.pid, "VmHWM:"));
        result.put("rss_kb", statusKb(run.pid, "VmRSS:"));
        result.put("pss_kb", rollupKb(run.pid, "\nPss:"));
        result.put("uss_kb", ussKb(run.pid));
        result.put("anon_kb", rollupKb(run.pid, "\nAnonymous:"));
        result.put("threads", statusKb(run.pid, "Threads:"));

        if (options.pointer && !run.exited) {
            measureIdlePointer(run, options, result);
        }
        if (options.tap && !run.exited) {
            measureNotice(run, options, result);
            result.put("hwm_end_kb", statusKb(run.pid, "VmHWM:"));
        }
    }

    // Close as a window manager would, then wait for the exit.
    const bool closed = !run.exited && run.target != None;
    if (closed) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = run.target;
        event.xclient.message_type = run.atoms.wmProtocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(run.atoms.wmDeleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(run.display, run.target, False, NoEventMask, &event);
        XFlush(run.display);
    }
    const double closeAt = monoMs();
    pumpUntil(run, options, closeAt + 5000, {});
    if (!run.exited) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &run.waitStatus, 0);
        result.putText("exit", "hung");
    } else {
        result.putText("exit", describeStatus(run.waitStatus));
        if (closed) {
            result.put("exit_ms", run.exitAt - closeAt);
        }
    }
    struct stat info {};
    if (stat(options.command[0], &info) == 0) {
        result.put("size_kb", static_cast<double>(info.st_size) / 1024.0);
    }
    result.print();
    for (const auto& [window, damage] : run.damages) {
        XDamageDestroy(run.display, damage);
    }
    if (run.pidfd >= 0) {
        close(run.pidfd);
    }
    XCloseDisplay(run.display);
    return 0;
}

// ---------------------------------------------------------------- summary

using Sample = std::map<std::string, std::string>;

std::vector<Sample> readSamples(const std::string& path) {
    std::vector<Sample> samples;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Sample sample;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) {
                sample[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        if (sample.count("label") != 0) {
            samples.push_back(sample);
        }
    }
    return samples;
}

struct Stats {
    std::size_t count = 0;
    double median = NAN;
    double min = NAN;
    double max = NAN;
};

Stats statsOf(const std::vector<Sample>& samples, const std::string& label, const std::string& key,
              double scale) {
    std::vector<double> values;
    for (const auto& sample : samples) {
        const auto it = sample.find(key);
        if (sample.at("label") == label && it != sample.end()) {
            values.push_back(std::strtod(it->second.c_str(), nullptr) * scale);
        }
    }
    Stats stats;
    stats.count = values.size();
    if (values.empty()) {
        return stats;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    stats.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    stats.min = values.front();
    stats.max = values.back();
    return stats;
}

// Pads to a width in characters, not bytes, so that the arrows line up.
std::string pad(const std::string& text, std::size_t width) {
    std::size_t characters = 0;
    for (const char c : text) {
        characters += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return text + std::string(width > characters ? width - characters : 0, ' ');
}

std::string cell(const Stats& stats, int decimals) {
    if (stats.count == 0) {
        return "-";
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, stats.median, decimals,
                  stats.min, decimals, stats.max);
    return text;
}

std::vector<std::string> splitLabels(const std::string& list) {
    std::vector<std::string> labels;
    std::istringstream in(list);
    std::string label;
    while (std::getline(in, label, ',')) {
        if (!label.empty()) {
            labels.push_back(label);
        }
    }
    return labels;
}

// One table, a column per label; the first label is the reference that the
// ratios of the others are taken against.
int summarize(const std::string& path, const std::vector<std::string>& labels,
              const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto samples = readSamples(path);
    struct Row {
        const char* key;
        const char* name;
        double scale;
        int decimals;
        bool ratio;
    };
    const Row rows[] = {
        {"map_ms", "exec → mapped (ms)", 1, 0, true},
        {"paint_ms", "exec → first paint (ms)", 1, 0, true},
        {"paint_map_ms", "mapped → first paint (ms)", 1, 0, false},
        {"map_cpu_ticks", "CPU ticks, exec → mapped", 1, 0, true},
        {"paint_cpu_ticks", "CPU ticks, exec → first paint", 1, 0, true},
        {"text_ms", "exec → text visible (ms)", 1, 0, false},
        {"settle_ms", "exec → last start-up frame (ms)", 1, 0, true},
        {"query_paint_ms", "state query end → first paint (ms)", 1, 0, false},
        {"start_frames", "frames in the 5 s after the map", 1, 0, false},
        {"map_ticks", "CPU ticks in the 5 s after the map", 1, 0, false},
        {"map_wakeups", "wake-ups in the 5 s after the map", 1, 0, false},
        {"hwm_kb", "peak RSS, VmHWM (MB)", 1.0 / 1024, 1, true},
        {"rss_kb", "RSS when idle (MB)", 1.0 / 1024, 1, true},
        {"pss_kb", "PSS when idle (MB)", 1.0 / 1024, 1, true},
        {"uss_kb", "USS when idle (MB)", 1.0 / 1024, 1, true},
        {"anon_kb", "anonymous memory when idle (MB)", 1.0 / 1024, 1, true},
        {"hwm_end_kb", "peak RSS after the notice (MB)", 1.0 / 1024, 1, false},
        {"threads", "threads", 1, 0, false},
        {"idle_ticks", "CPU ticks in the idle span", 1, 0, false},
        {"idle_wakeups", "wake-ups in the idle span", 1, 0, false},
        {"idle_frames", "frames in the idle span", 1, 0, false},
        {"pointer_idle_frames", "idle, pointer moving: frames", 1, 0, false},
        {"pointer_idle_ticks", "idle, pointer moving: CPU ticks", 1, 0, false},
        {"pointer_idle_cpu_ms_s", "idle, pointer moving: CPU ms/s", 1, 1, false},
        {"busy_cpu_ms_s", "busy: CPU ms per second", 1, 1, true},
        {"busy_fps", "busy: frames per second", 1, 1, false},
        {"busy_moving_cpu_ms_s", "busy, pointer moving: CPU ms/s", 1, 1, false},
        {"busy_moving_fps", "busy, pointer moving: frames/s", 1, 1, false},
        {"tap_notice_ms", "tap → notice painted (ms)", 1, 1, false},
        {"busy_frames", "frames, tap → notice", 1, 0, false},
        {"busy_still_ms", "longest still spell, tap → notice (ms)", 1, 0, false},
        {"chain_notice_ms", "chain end → notice painted (ms)", 1, 1, false},
        {"chain_gone_ms", "chain end → notice gone (s)", 1.0 / 1000, 3, false},
        {"notice_shown_ms", "notice painted → gone (s)", 1.0 / 1000, 3, false},
        {"pending_ticks", "CPU ticks, notice pending (~4 s)", 1, 0, false},
        {"pending_wakeups", "wake-ups, notice pending", 1, 0, false},
        {"pending_frames", "frames, notice pending", 1, 0, false},
        {"hide_ticks", "CPU ticks to hide the notice", 1, 0, false},
        {"hide_wakeups", "wake-ups to hide the notice", 1, 0, false},
        {"exit_ms", "close → exit (ms)", 1, 0, true},
        {"size_kb", "binary size (KB)", 1, 0, false},
    };
    constexpr std::size_t kNameWidth = 34;
    constexpr std::size_t kCellWidth = 30;
    std::printf("| %s |", pad("median (min–max), ratio to " + labels.front(), kNameWidth).c_str());
    for (const auto& label : labels) {
        std::printf(" %s |", pad(label, kCellWidth).c_str());
    }
    std::printf("\n|%s|", std::string(kNameWidth + 2, '-').c_str());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::printf("%s|", std::string(kCellWidth + 2, '-').c_str());
    }
    std::printf("\n");
    // The busy rows, whose first label with figures (the floor's spinner)
    // is their reference, against the program.
    std::vector<double> busy;
    for (const Row& row : rows) {
        std::vector<Stats> stats;
        bool any = false;
        for (const auto& label : labels) {
            stats.push_back(statsOf(samples, label, row.key, row.scale));
            any = any || stats.back().count != 0;
        }
        if (!any) {
            continue;
        }
        std::printf("| %s |", pad(row.name, kNameWidth).c_str());
        std::size_t reference = 0;
        while (reference + 1 < labels.size() && stats[reference].count == 0) {
            ++reference;
        }
        if (std::strcmp(row.key, "busy_cpu_ms_s") == 0) {
            for (const Stats& s : stats) {
                busy.push_back(s.median);
            }
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string text = cell(stats[i], row.decimals);
            if (i > reference && row.ratio && stats[i].count != 0 &&
                stats[reference].median > 0) {
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, " %.2f×",
                              stats[i].median / stats[reference].median);
                text += ratio;
            }
            std::printf(" %s |", pad(text, kCellWidth).c_str());
        }
        std::printf("\n");
    }
    // A build beside another (ours beside an earlier commit): the ratio of
    // their busy CPU.
    for (const auto& [a, b] : pairs) {
        const auto at = [&](const std::string& label) {
            const auto it = std::find(labels.begin(), labels.end(), label);
            const auto i = static_cast<std::size_t>(it - labels.begin());
            return it == labels.end() || i >= busy.size() ? NAN : busy[i];
        };
        if (at(b) > 0) {
            std::printf("busy CPU per second, %s ÷ %s: %.2f×\n", a.c_str(), b.c_str(),
                        at(a) / at(b));
        }
    }
    // What a moving pointer adds to the busy window, for each build.
    for (const auto& label : labels) {
        const Stats still = statsOf(samples, label, "busy_cpu_ms_s", 1);
        const Stats moving = statsOf(samples, label, "busy_moving_cpu_ms_s", 1);
        if (still.count != 0 && moving.count != 0 && still.median > 0) {
            std::printf("busy CPU per second, pointer moving ÷ still, %s: %.2f×\n", label.c_str(),
                        moving.median / still.median);
        }
    }
    int failures = 0;
    std::map<std::string, int> runs;
    for (const auto& sample : samples) {
        const std::string& label = sample.at("label");
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
            continue;
        }
        ++runs[label];
        const bool tapFailed = sample.count("tap_error") != 0 || sample.count("pointer_error") != 0;
        if (sample.count("error") != 0 || tapFailed || sample.at("exit") != "0") {
            ++failures;
            std::printf("failed run: label=%s exit=%s%s%s\n", label.c_str(),
                        sample.at("exit").c_str(),
                        sample.count("error") != 0 ? (" error=" + sample.at("error")).c_str() : "",
                        sample.count("tap_error") != 0
                            ? (" tap_error=" + sample.at("tap_error")).c_str()
                        : sample.count("pointer_error") != 0
                            ? (" pointer_error=" + sample.at("pointer_error")).c_str()
                            : "");
        }
    }
    std::printf("runs:");
    for (const auto& label : labels) {
        std::printf(" %s %d;", label.c_str(), runs[label]);
    }
    std::printf(" %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

int usage() {
    std::fputs("usage: tovrik-xmeasure [--label L] [--title T] [--idle S] [--timeout S] [--tap] "
               "[--pointer] [--stamp FILE] "
               "[--env NAME=VALUE]... -- PROGRAM [ARG...]\n"
               "       tovrik-xmeasure --summarize FILE [--labels REFERENCE,LABEL...] "
               "[--versus A:B,...]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string summaryFile;
    std::string labels = "floor,program";
    std::string versus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--tap") {
            options.tap = true;
            continue;
        }
        if (arg == "--pointer") {
            options.pointer = true;
            continue;
        }
        if (arg == "--spinning") {
            options.spinning = true;
            continue;
        }
        if (!hasValue) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--label") {
            options.label = value;
        } else if (arg == "--title") {
            options.title = value;
        } else if (arg == "--idle") {
            options.idleSeconds = std::atof(value.c_str());
        } else if (arg == "--timeout") {
            options.timeoutSeconds = std::atof(value.c_str());
        } else if (arg == "--env") {
            options.environment.push_back(value);
        } else if (arg == "--stamp") {
            options.stampFile = value;
        } else if (arg == "--summarize") {
            summaryFile = value;
        } else if (arg == "--labels") {
            labels = value;
        } else if (arg == "--versus") {
            versus = value;
        } else {
            return usage();
        }
    }
    if (!summaryFile.empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& pair : splitLabels(versus)) {
            if (const auto colon = pair.find(':'); colon != std::string::npos) {
                pairs.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
            }
        }
        return summarize(summaryFile, splitLabels(labels), pairs);
    }
    if (options.command.empty()) {
        return usage();
    }
    options.command.push_back(nullptr);
    return measure(options);
}
