#include "ui/instance.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace ui::detail {

namespace {

// Xlib's default error handler ends the program. Around requests that name
// another client's window, which may be gone by the time the server reads
// them, errors are ignored instead: such a request just has no effect.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        previous_ = XSetErrorHandler(ignore);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

  private:
    static int ignore(Display*, XErrorEvent*) { return 0; }
    Display* display_;
    XErrorHandler previous_;
};

struct PropertyDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};

// The 32-bit items of a property (Xlib hands them over as longs), or none.
std::vector<unsigned long> readLongs(Display* display, ::Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &raw) != Success)
        return {};
    std::unique_ptr<unsigned char, PropertyDeleter> data(raw);
    if (!data || actualType != type || format != 32)
        return {};
    const auto* items = reinterpret_cast<const unsigned long*>(data.get());
    std::vector<unsigned long> values(count);
    std::copy_n(items, count, values.begin());
    return values;
}

std::string atomPrefix(const std::string& name) {
    std::string prefix = "_";
    for (char c : name)
        prefix += std::isalnum(static_cast<unsigned char>(c))
                      ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : '_';
    return prefix;
}

void sendClientMessage(Display* display, ::Window to, long mask, ::Window about, Atom type,
                       const std::array<long, 5>& data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = about;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    XSendEvent(display, to, False, mask, &event);
}

} // namespace

struct DisplayClaim::Connection {
    explicit Connection(Display* display) : display(display) {}
    ~Connection() {
        if (display)
            XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display;
    ::Window root = None;
    ::Window owner = None;
    Atom selection = None;
    Atom raiseRequest = None;
    Time claimedAt = CurrentTime;
};

DisplayClaim::DisplayClaim(std::unique_ptr<Connection> x) : x_(std::move(x)) {}

DisplayClaim::~DisplayClaim() = default;

std::string DisplayClaim::selectionName(const std::string& name, int screen) {
    return atomPrefix(name) + "_S" + std::to_string(screen);
}

DisplayClaim::Outcome DisplayClaim::claim(const std::string& name, const char* displayName) {
    auto x = std::make_unique<Connection>(XOpenDisplay(displayName));
    Display* d = x->display;
    if (!d)
        return {};
    const int screen = DefaultScreen(d);
    x->root = RootWindow(d, screen);
    x->selection = XInternAtom(d, selectionName(name, screen).c_str(), False);
    x->raiseRequest = XInternAtom(d, (atomPrefix(name) + "_RAISE").c_str(), False);

    // The owner is a window no one sees. A zero-length append to one of its
    // properties yields a server time stamp, which ICCCM wants for the claim
    // instead of CurrentTime.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    x->owner = XCreateWindow(d, x->root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attributes);
    XChangeProperty(d, x->owner, x->selection, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(d, x->owner, PropertyChangeMask, &event);
    x->claimedAt = event.xproperty.time;
    XSelectInput(d, x->owner, NoEventMask);

    // Looking for an owner and taking the selection happen under a server
    // grab, so that of two starts at the same moment exactly one claims it.
    XGrabServer(d);
    ::Window current = XGetSelectionOwner(d, x->selection);
    if (current == None) {
        XSetSelectionOwner(d, x->selection, x->owner, x->claimedAt);
        current = XGetSelectionOwner(d, x->selection);
    } else {
        // Sent to the client that created the owner window. Under the grab
        // the owner cannot go away meanwhile; the trap is for a server that
        // does not hold back other clients' disconnections.
        ErrorTrap trap(d);
        sendClientMessage(d, current, NoEventMask, current, x->raiseRequest,
                          {static_cast<long>(x->claimedAt), 0, 0, 0, 0});
    }
    XUngrabServer(d);
    XSync(d, False);

    if (current != x->owner)
        return {Claim::AlreadyRunning, nullptr};
    // ICCCM: a new manager tells the clients that wait for one.
    sendClientMessage(d, x->root, StructureNotifyMask, x->root,
                      XInternAtom(d, "MANAGER", False),
                      {static_cast<long>(x->claimedAt), static_cast<long>(x->selection),
                       static_cast<long>(x->owner), 0, 0});
    XFlush(d);
    return {Claim::First, std::unique_ptr<DisplayClaim>(new DisplayClaim(std::move(x)))};
}

sys::Deadline DisplayClaim::prepare(std::vector<pollfd>& fds) {
    if (XEventsQueued(x_->display, QueuedAfterFlush) > 0)
        return sys::Deadline::now();
    fds.push_back({ConnectionNumber(x_->display), POLLIN, 0});
    return sys::Deadline::none();
}

void DisplayClaim::dispatch(std::span<const pollfd>, bool) {
    Display* d = x_->display;
    // A closed connection makes XPending call the I/O error handler.
    while (XPending(d) > 0) {
        XEvent event{};
        XNextEvent(d, &event);
        if (event.type == ClientMessage && event.xclient.window == x_->owner &&
            event.xclient.message_type == x_->raiseRequest) {
            if (onRequest_)
                onRequest_(static_cast<unsigned long>(event.xclient.data.l[0]));
        } else if (event.type == SelectionRequest) {
            // Nothing to convert: this selection only marks the owner. A
            // refusal answers the requestor at once.
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.property = None;
            reply.xselection.time = request.time;
            ErrorTrap trap(d);
            XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        }
    }
}

// With a window manager that supports it, the window is activated through it
// (source 1: an application), with the time of the request so that focus
// stealing prevention sees a fresh user action. That holds whatever its map
// state: a manager unmaps a minimised window (ICCCM IconicState) and, without
// compositing, those on other workspaces, and EWMH has it bring such a window
// back on this request. Without one, a viewable window is raised and focused
// directly; nothing else could have unmapped it.
void bringToFront(GLFWwindow* window, unsigned long timestamp) {
    Display* d = glfwGetX11Display();
    const ::Window target = glfwGetX11Window(window);
    const ::Window root = DefaultRootWindow(d);
    ErrorTrap trap(d);
    XWindowAttributes state{};
    if (!XGetWindowAttributes(d, target, &state))
        return;
    const Atom activate = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    // A window manager that died leaves its properties behind; its check
    // window names itself only while it lives.
    auto wm = readLongs(d, root, check, XA_WINDOW);
    if (!wm.empty() && readLongs(d, wm[0], check, XA_WINDOW) == wm) {
        auto supported = readLongs(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM);
        managed = std::find(supported.begin(), supported.end(), activate) != supported.end();
    }
    if (managed) {
        sendClientMessage(d, root, SubstructureNotifyMask | SubstructureRedirectMask, target,
                          activate, {1, static_cast<long>(timestamp), 0, 0, 0});
    } else if (state.map_state == IsViewable) {
        XRaiseWindow(d, target);
        XSetInputFocus(d, target, RevertToParent, timestamp);
    }
    XFlush(d);
}

} // namespace ui::detail
