#include "ui/x11/desk.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ui::detail {

namespace {

// XCB's replies and errors are malloc'ed.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); } // NOLINT(cppcoreguidelines-no-malloc)
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

// Through XCB rather than Xlib: a request that fails (a window gone) hands
// its error back here instead of to Xlib's handler, which would end the
// program.
class Properties {
  public:
    Properties(xcb_connection_t* connection, xcb_window_t root)
        : connection_(connection), root_(root) {}

    // The atom by that name, or none where no client has ever named it
    // (then no window can have such a property).
    xcb_atom_t atom(const char* name) const {
        const auto length = static_cast<std::uint16_t>(std::strlen(name));
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, length, name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    xcb_get_property_cookie_t ask(xcb_window_t window, xcb_atom_t property,
                                  xcb_atom_t type) const {
        return xcb_get_property(connection_, 0, window, property, type, 0, 1024);
    }

    // The 32-bit items of a property asked for, or none.
    std::vector<std::uint32_t> answer(xcb_get_property_cookie_t cookie, xcb_atom_t type) const {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, &error));
        Reply<xcb_generic_error_t> dropped(error);
        if (!reply || reply->type != type || reply->format != 32)
            return {};
        const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
        return {items, items + count};
    }

    std::vector<std::uint32_t> read(xcb_window_t window, xcb_atom_t property,
                                    xcb_atom_t type) const {
        if (property == XCB_ATOM_NONE)
            return {};
        return answer(ask(window, property, type), type);
    }

    std::vector<std::uint32_t> ofRoot(const char* name, xcb_atom_t type) const {
        return read(root_, atom(name), type);
    }
    xcb_window_t root() const { return root_; }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
};

int asInt(std::uint32_t value) {
    return static_cast<int>(static_cast<std::int32_t>(value));
}

std::vector<Monitor> readMonitors(Display* display, ::Window root) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
        !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 5))
        return {};
    int count = 0;
    const std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> info(
        XRRGetMonitors(display, root, True, &count));
    std::vector<Monitor> monitors;
    for (int i = 0; info && i < count; ++i) {
        const XRRMonitorInfo& m = info.get()[i];
        monitors.push_back({{m.x, m.y, m.width, m.height}, m.primary != 0});
    }
    return monitors;
}

// A window manager that died leaves its properties behind; its check window
// names itself only while it lives.
bool managed(const Properties& x) {
    const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
    const auto wm = x.read(x.root(), check, XCB_ATOM_WINDOW);
    return !wm.empty() && x.read(wm[0], check, XCB_ATOM_WINDOW) == wm;
}

std::optional<Rect> readWorkArea(const Properties& x) {
    const auto area = x.ofRoot("_NET_WORKAREA", XCB_ATOM_CARDINAL);
    const auto current = x.ofRoot("_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    const std::size_t at = 4 * std::size_t{current.empty() ? 0 : current[0]};
    if (area.size() < at + 4)
        return std::nullopt;
    return Rect{asInt(area[at]), asInt(area[at + 1]), asInt(area[at + 2]),
                asInt(area[at + 3])};
}

// Every managed window's struts, docks' and panels' alike; the older
// _NET_WM_STRUT runs along its whole edge. Asked for all at once.
std::vector<Strut> readStruts(const Properties& x, const Rect& screen) {
    const xcb_atom_t partial = x.atom("_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t whole = x.atom("_NET_WM_STRUT");
    std::vector<Strut> struts;
    if (partial == XCB_ATOM_NONE && whole == XCB_ATOM_NONE)
        return struts;
    const auto clients = x.ofRoot("_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    std::vector<xcb_get_property_cookie_t> asked;
    for (const std::uint32_t client : clients) {
        asked.push_back(x.ask(client, partial, XCB_ATOM_CARDINAL));
        asked.push_back(x.ask(client, whole, XCB_ATOM_CARDINAL));
    }
    for (std::size_t i = 0; i < asked.size(); i += 2) {
        const auto p = x.answer(asked[i], XCB_ATOM_CARDINAL);
        const auto w = x.answer(asked[i + 1], XCB_ATOM_CARDINAL);
        Strut s;
        if (p.size() >= 12) {
            s = {asInt(p[0]), asInt(p[1]), asInt(p[2]),  asInt(p[3]),
                 asInt(p[4]), asInt(p[5]), asInt(p[6]),  asInt(p[7]),
                 asInt(p[8]), asInt(p[9]), asInt(p[10]), asInt(p[11])};
        } else if (w.size() >= 4) {
            const int lastY = screen.height - 1, lastX = screen.width - 1;
            s = {asInt(w[0]), asInt(w[1]), asInt(w[2]), asInt(w[3]), 0, lastY, 0, lastY,
                 0,           lastX,       0,           lastX};
        } else {
            continue;
        }
        struts.push_back(s);
    }
    return struts;
}

std::optional<Point> readPointer(xcb_connection_t* connection, xcb_window_t root) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), &error));
    Reply<xcb_generic_error_t> dropped(error);
    if (!reply || !reply->same_screen)
        return std::nullopt;
    return Point{reply->root_x, reply->root_y};
}

// The root window's size now: Xlib's own figure is the one of when the
// connection opened, and RandR may have changed it since.
Rect readScreen(Display* display, xcb_connection_t* connection, xcb_window_t root) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> size(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), &error));
    Reply<xcb_generic_error_t> dropped(error);
    if (size)
        return {0, 0, size->width, size->height};
    return {0, 0, DisplayWidth(display, DefaultScreen(display)),
            DisplayHeight(display, DefaultScreen(display))};
}

} // namespace

Desk readDesk(Display* display) {
    Desk desk;
    const ::Window root = DefaultRootWindow(display);
    xcb_connection_t* connection = XGetXCBConnection(display);
    const auto xroot = static_cast<xcb_window_t>(root);
    desk.screen = readScreen(display, connection, xroot);
    desk.monitors = readMonitors(display, root);
    desk.pointer = readPointer(connection, xroot);
    const Properties x(connection, xroot);
    if (managed(x)) {
        desk.workArea = readWorkArea(x);
        desk.struts = readStruts(x, desk.screen);
    }
    return desk;
}

} // namespace ui::detail
