#include "ui/x11/display_claim.h"

#include "ui/x11/requests.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cctype>
#include <string>

namespace ui::detail {

namespace {

std::string atomPrefix(const std::string& name) {
    std::string prefix = "_";
    for (char c : name)
        prefix += std::isalnum(static_cast<unsigned char>(c))
                      ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : '_';
    return prefix;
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
    x->owner = XCreateWindow(d, x->root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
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
        x11::ErrorTrap trap(d);
        x11::sendClientMessage(d, current, NoEventMask, current, x->raiseRequest,
                               {static_cast<long>(x->claimedAt), 0, 0, 0, 0});
    }
    XUngrabServer(d);
    XSync(d, False);

    if (current != x->owner)
        return {Claim::AlreadyRunning, nullptr};
    // ICCCM: a new manager tells the clients that wait for one.
    x11::sendClientMessage(d, x->root, StructureNotifyMask, x->root,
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
            x11::ErrorTrap trap(d);
            XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        }
    }
}

} // namespace ui::detail
