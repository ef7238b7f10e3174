// The program's side of accessibility: a worker loads the module and finds
// the accessibility bus, so that the UI thread never waits for either; until
// then, and for good without a bus, the window's reports are only kept.
#include "ui/accessibility/accessibility.h"
#include "sys/process.h"
#include "sys/unique_fd.h"
#include "ui/accessibility/module.h"
#include "ui/compat.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <imgui.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#ifndef TOVRIK_MODULE_DIR
#define TOVRIK_MODULE_DIR "/usr/lib/tovrik-control"
#endif

namespace ui::detail {

namespace {

// A session bus that answers takes milliseconds; one that never does keeps
// the worker in its call this long, while the window goes on without it.
constexpr int kBusTimeoutMs = 10000;
// Stopped at the close, the worker ends at once; one still connecting to
// the session bus (an address whose connect itself hangs) cannot be cut
// short, and the close waits no longer than this for it.
constexpr int kStopGraceMs = 1000;
constexpr const char* kBusVariable = "AT_SPI_BUS_ADDRESS";

std::string environment(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no environment is rebuilt once threads run.
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Where libdbus would look for the session bus, without its autolaunch.
std::string sessionBusAddress() {
    if (std::string address = environment("DBUS_SESSION_BUS_ADDRESS"); !address.empty())
        return address;
    if (const std::string runtime = environment("XDG_RUNTIME_DIR"); !runtime.empty()) {
        const std::string path = runtime + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return "unix:path=" + path;
    }
    return {};
}

std::string programDirectory() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0)
        return {};
    std::string exe(path.data(), static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Beside the program first (a build tree: a module of the same build), then
// where the package installs it.
const AccessibilityModule* loadModule(const std::string& programDir, std::string& error) {
    for (const std::string& dir : {programDir, std::string(TOVRIK_MODULE_DIR)}) {
        if (dir.empty())
            continue;
        const std::string path = dir + "/" + kModuleFile;
        if (::access(path.c_str(), R_OK) != 0)
            continue;
        // Never unloaded: GLib's types cannot be.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps dlerror's text per thread.
            const char* why = ::dlerror();
            error = why ? why : path + ": cannot be loaded";
            return nullptr;
        }
        using Entry = const AccessibilityModule* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kModuleEntry));
        const AccessibilityModule* module = entry ? entry() : nullptr;
        if (!module || module->abi != kModuleAbi ||
            module->elementSize != sizeof(AccessibleElement)) {
            error = path + ": not a module of this build";
            return nullptr;
        }
        return module;
    }
    error = std::string(kModuleFile) + " not found";
    return nullptr;
}

} // namespace

struct Accessibility::Worker {
    std::thread thread;
    sys::UniqueFd wake; // eventfd: the worker is done
    BusLookupStop stop;
    std::mutex mutex;
    const AccessibilityModule* module = nullptr;
    std::string address;
    std::string error; // why there is no module or no address
};

namespace {

// Said once, when the window cannot be on the accessibility bus although
// the session offers one (a session bus, no NO_AT_BRIDGE).
void sayNoAccessibility(const std::string& why) {
    (void)std::fprintf(stderr,
                       "tovrik-control: warning: %s; screen readers cannot read the window\n",
                       why.c_str());
}

} // namespace

Accessibility::Accessibility(std::string appName, std::string title, AccessibilityHooks hooks)
    : appName_(std::move(appName)), title_(std::move(title)), hooks_(std::move(hooks)) {}

Accessibility::~Accessibility() {
    registration_.reset();
    tree_.reset();
    if (worker_) {
        // A session bus that hangs would keep the worker in its call, inside
        // libdbus while the exit runs: the call is ended, and the worker with
        // it, before the program goes on. One that a connect holds up is left
        // to end with the process; it holds only its own share of the state.
        worker_->stop.stop();
        pollfd done{worker_->wake.get(), POLLIN, 0};
        if (::poll(&done, 1, kStopGraceMs) == 1)
            worker_->thread.join();
        else
            worker_->thread.detach();
    }
}

void Accessibility::start(EventLoop& loop) {
    if (started_)
        return;
    started_ = true;
    // The bridge's own switch, honoured before anything is loaded.
    if (environment("NO_AT_BRIDGE") == "1")
        return;
    // Set by whoever started us, or found through the session bus.
    std::string address = environment(kBusVariable);
    const std::string session = address.empty() ? sessionBusAddress() : std::string();
    if (address.empty() && session.empty())
        return;
    auto worker = std::make_shared<Worker>();
    worker->wake = sys::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!worker->wake.valid())
        return;
    worker->thread = std::thread([state = worker, programDir = programDirectory(),
                                  address = std::move(address), session] {
        // The window goes on without the bus either way; the UI thread says
        // why there is none.
        std::string error;
        const AccessibilityModule* module = loadModule(programDir, error);
        if (!module)
            error = "cannot load the accessibility module: " + error;
        std::string found = address;
        if (module && found.empty()) {
            found = module->findBus(session, kBusTimeoutMs, state->stop, error);
            if (found.empty())
                error = "cannot find the accessibility bus: " + error;
        }
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->module = module;
            state->address = std::move(found);
            state->error = std::move(error);
        }
        const std::uint64_t one = 1;
        if (::write(state->wake.get(), &one, sizeof one) < 0) {
            // An eventfd written once cannot be full.
        }
    });
    worker_ = std::move(worker);
    registration_ = loop.add(*this);
}

// The worker is done: on the UI thread, the tree catches up with the window
// and the bridge starts.
void Accessibility::loaded() {
    worker_->thread.join();
    const AccessibilityModule* module = nullptr;
    std::string address;
    std::string error;
    {
        const std::lock_guard<std::mutex> lock(worker_->mutex);
        module = worker_->module;
        address = worker_->address;
        error = worker_->error;
    }
    worker_.reset();
    if (!module || address.empty()) {
        sayNoAccessibility(error);
        return;
    }
    // The bridge reads the address from the environment, which is not
    // rebuilt while threads run: it goes into the place main's set-up kept
    // for it. Without one the bridge would ask the session bus on this
    // thread, so it does not start.
    if (address != environment(kBusVariable) && !sys::setLaterVariable(kBusVariable, address)) {
        sayNoAccessibility("cannot hand the accessibility bus's address to the bridge");
        return;
    }
    tree_ = module->createTree(appName_, title_, hooks_);
    tree_->update(elements_);
    tree_->setWindowActive(active_);
    tree_->setBusy(busy_);
    if (!tree_->startBridge(address)) {
        tree_.reset();
        sayNoAccessibility("cannot start the accessibility bridge on " + address);
    }
}

void Accessibility::update(std::vector<AccessibleElement> elements, bool busy) {
    if (tree_) {
        tree_->update(elements);
        if (busy != busy_)
            tree_->setBusy(busy);
    }
    elements_ = std::move(elements);
    busy_ = busy;
}

void Accessibility::setWindowActive(bool active) {
    active_ = active;
    if (tree_)
        tree_->setWindowActive(active);
}

bool Accessibility::keyEvent(const KeyEvent& key) {
    return tree_ && tree_->keyEvent(key);
}

sys::Deadline Accessibility::prepare(std::vector<pollfd>& fds) {
    if (worker_) {
        fds.push_back({worker_->wake.get(), POLLIN, 0});
        return sys::Deadline::none();
    }
    return tree_ ? tree_->prepare(fds) : sys::Deadline::none();
}

void Accessibility::dispatch(std::span<const pollfd> fds, bool due) {
    if (worker_) {
        if (!fds.empty() && (fds[0].revents & POLLIN))
            loaded();
        return;
    }
    if (tree_)
        tree_->dispatch(fds, due);
}

KeyEvent keyEventOf(int scancode, int action, int mods) {
    KeyEvent key;
    key.pressed = action != GLFW_RELEASE;
    // GLFW's scancode on X11 is the X keycode.
    key.keycode = static_cast<std::uint16_t>(scancode);
    const int level = (mods & GLFW_MOD_SHIFT) ? 1 : 0;
    key.keysym = static_cast<std::uint32_t>(
        XkbKeycodeToKeysym(glfwGetX11Display(), static_cast<KeyCode>(scancode), 0, level));
    key.state = ((mods & GLFW_MOD_SHIFT) ? ShiftMask : 0U) |
                ((mods & GLFW_MOD_CAPS_LOCK) ? LockMask : 0U) |
                ((mods & GLFW_MOD_CONTROL) ? ControlMask : 0U) |
                ((mods & GLFW_MOD_ALT) ? Mod1Mask : 0U) |
                ((mods & GLFW_MOD_NUM_LOCK) ? Mod2Mask : 0U) |
                ((mods & GLFW_MOD_SUPER) ? Mod4Mask : 0U);
    // As GTK fills it: the printable character, else the keysym's name.
    if (key.keysym > 0x20 && key.keysym < 0x7f)
        key.text = std::string(1, static_cast<char>(key.keysym));
    else if (const char* name = XKeysymToString(key.keysym))
        key.text = name;
    key.time = static_cast<std::uint32_t>(glfwGetTime() * 1000.0);
    return key;
}

std::string accessibleText(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const char* s = text.data();
    const char* end = s + text.size();
    while (s < end) {
        // Decoded as ImGui decodes it for drawing, so that one mark stands
        // for what it draws as one glyph.
        unsigned int c = 0;
        const int n = *s == '\0' ? 1 : compat::decodeUtf8(c, s, end);
        const auto length = static_cast<std::size_t>(std::max(n, 1));
        if (*s == '\0' || c == IM_UNICODE_CODEPOINT_INVALID)
            out += kReplacement;
        else
            out.append(s, length);
        s += length;
    }
    return out;
}

} // namespace ui::detail
