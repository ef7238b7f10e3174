#include "ui/x11/xsettings_client.h"

#include "ui/x11/requests.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace ui::detail {

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Holds the server grab for a scope.
class ServerGrab {
  public:
    explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
    ~ServerGrab() {
        XUngrabServer(display_);
        XFlush(display_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

  private:
    Display* display_;
};

struct Settings {
    std::vector<std::uint8_t> bytes;
    // None yet: a manager may take the selection before it publishes them,
    // and the property's change is then watched for.
    bool absent = false;
    std::string error;
};

// The manager's whole property, which must be 8-bit data.
Settings readSettingsProperty(Display* display, ::Window owner, Atom name) {
    Settings result;
    const x11::Property property = x11::readProperty(display, owner, name);
    switch (property.outcome) {
    case x11::Property::Outcome::Read:
        break;
    case x11::Property::Outcome::RequestFailed:
        result.error = "cannot read the desktop's settings";
        return result;
    case x11::Property::Outcome::Changed:
        // The server is grabbed, so the property cannot have grown in between.
        result.error = "the desktop's settings changed while being read";
        return result;
    }
    if (property.type == None)
        result.absent = true;
    else if (property.format != 8)
        result.error = "the desktop's settings are not 8-bit data";
    else
        result.bytes.assign(property.bytes().begin(), property.bytes().end());
    return result;
}

} // namespace

struct XSettingsClient::Connection {
    std::unique_ptr<Display, CloseDisplay> display;
    ::Window root = None;
    ::Window owner = None;
    Atom selection = None;
    Atom settingsProperty = None;
    Atom manager = None;
    // Set by events, acted on once the queue is empty.
    bool reread = false;
};

XSettingsClient::XSettingsClient(const std::string& displayName, OnChange onChange)
    : onChange_(std::move(onChange)) {
    std::unique_ptr<Display, CloseDisplay> display(
        XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display) {
        const char* name = displayName.empty() ? XDisplayName(nullptr) : displayName.c_str();
        setError(std::string("cannot open the display \"") + (name ? name : "") +
                 "\" for the desktop's settings");
        return;
    }
    // Not for the privileged children.
    const int fd = ConnectionNumber(display.get());
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    x_ = std::make_unique<Connection>();
    x_->display = std::move(display);
    Display* dpy = x_->display.get();
    const int screen = DefaultScreen(dpy);
    x_->root = RootWindow(dpy, screen);
    std::array<std::string, 3> names = {"_XSETTINGS_S" + std::to_string(screen),
                                        "_XSETTINGS_SETTINGS", "MANAGER"};
    std::array<char*, 3> namePointers = {names[0].data(), names[1].data(), names[2].data()};
    std::array<Atom, 3> atoms{};
    XInternAtoms(dpy, namePointers.data(), namePointers.size(), False, atoms.data());
    x_->selection = atoms[0];
    x_->settingsProperty = atoms[1];
    x_->manager = atoms[2];
    // Before the first look for an owner, so that a manager starting in
    // between is announced to us.
    XSelectInput(dpy, x_->root, StructureNotifyMask);
    readSettings();
}

XSettingsClient::~XSettingsClient() = default;

bool XSettingsClient::isConnected() const {
    return x_ != nullptr;
}

void XSettingsClient::readSettings() {
    Display* dpy = x_->display.get();
    Settings property;
    {
        // The owner cannot go away between being found and being watched
        // and read, so no request here can fail on a destroyed window.
        const ServerGrab grab(dpy);
        const ::Window owner = XGetSelectionOwner(dpy, x_->selection);
        if (owner != None && owner != x_->owner)
            XSelectInput(dpy, owner, PropertyChangeMask | StructureNotifyMask);
        x_->owner = owner;
        if (owner != None)
            property = readSettingsProperty(dpy, owner, x_->settingsProperty);
    }

    XSettings current;
    std::string why;
    if (x_->owner != None && property.error.empty() && !property.absent) {
        XSettingsParse parse = parseXSettings(property.bytes);
        if (parse.settings)
            current = std::move(*parse.settings);
        else
            why = "the desktop's settings do not read: " + parse.error;
    } else {
        why = std::move(property.error);
    }
    setError(std::move(why));
    const bool changed = current.values != settings_.values;
    settings_ = std::move(current);
    if (changed && onChange_)
        onChange_(settings_);
}

// Without a manager there are no settings, as on a bare X server: that is
// no error. An error is said once, until it is another or the settings
// read again.
void XSettingsClient::setError(std::string error) {
    if (!error.empty() && error != error_)
        (void)std::fprintf(stderr,
                           "tovrik-control: warning: %s; using the default theme and font\n",
                           error.c_str());
    error_ = std::move(error);
}

sys::Deadline XSettingsClient::prepare(std::vector<pollfd>& fds) {
    if (!x_)
        return sys::Deadline::none();
    Display* dpy = x_->display.get();
    fds.push_back({ConnectionNumber(dpy), POLLIN, 0});
    // Flushes our requests and takes in what already arrived without blocking.
    return XEventsQueued(dpy, QueuedAfterFlush) > 0 ? sys::Deadline::now() : sys::Deadline::none();
}

void XSettingsClient::dispatch(std::span<const pollfd> fds, bool) {
    if (!x_)
        return;
    Display* dpy = x_->display.get();
    const bool readable = !fds.empty() && fds.front().revents != 0;
    if (!readable && XQLength(dpy) == 0)
        return;
    while (XPending(dpy) > 0) {
        XEvent event{};
        XNextEvent(dpy, &event);
        switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == x_->manager && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[1]) == x_->selection)
                x_->reread = true;
            break;
        case PropertyNotify:
            if (event.xproperty.window == x_->owner && event.xproperty.atom == x_->settingsProperty)
                x_->reread = true;
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == x_->owner) {
                x_->owner = None;
                x_->reread = true;
            }
            break;
        default:
            break;
        }
    }
    if (x_->reread) {
        x_->reread = false;
        readSettings();
    }
}

} // namespace ui::detail
