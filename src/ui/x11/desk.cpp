/*
 * Takes a snapshot of the X desktop's geometry: the root window's size, the monitors, the pointer
 * and, under a live window manager, the work area and the struts that windows reserve. readDesk
 * calls one reader for each part and fills a Desk with the results. Window manager data goes
 * through Properties, which turns a missing or wrongly typed property into an empty list, so the
 * readers need only check sizes. A part that cannot be read stays empty, except the screen size,
 * which has a fallback.
 */
#include "ui/x11/desk.h"

#include "ui/x11/requests.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ui::detail {

namespace {

using x11::Reply;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

// The desk's properties, through the program's one reader.
class Properties {
  public:
    explicit Properties(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

    // The atom by that name, or none where no client has ever named it
    // (then no window can have such a property).
    Atom atom(const char* name) const { return XInternAtom(display_, name, True); }

    // Apart from answer() so that a caller can have many requests under way before it reads the
    // first reply, as readStruts does; read() does both for a single property.
    x11::PropertyRequest ask(::Window window, Atom property, Atom type) const {
        return {display_, window, property, type};
    }

    // The 32-bit items of a property asked for, or none.
    static std::vector<std::uint32_t> answer(x11::PropertyRequest& request, Atom type) {
        const x11::Property p = request.read();
        if (p.type != type)
            return {};
        const auto items = p.words();
        return {items.begin(), items.end()};
    }

    std::vector<std::uint32_t> read(::Window window, Atom property, Atom type) const {
        if (property == None)
            return {};
        x11::PropertyRequest request = ask(window, property, type);
        return answer(request, type);
    }

    std::vector<std::uint32_t> ofRoot(const char* name, Atom type) const {
        return read(root_, atom(name), type);
    }
    ::Window root() const { return root_; }

  private:
    Display* display_;
    ::Window root_;
};

// Property items arrive as unsigned 32-bit words though they may stand for signed numbers:
// 4294967286 comes out as -10.
int asInt(std::uint32_t value) {
    return static_cast<int>(static_cast<std::int32_t>(value));
}

std::vector<Monitor> readMonitors(Display* display, ::Window root) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5: a server at 1.4 gives an empty list, while 1.5 or 2.0 goes
    // on. The extension is queried first because the version call relies on it.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
        !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 5))
        return {};
    int count = 0;
    const std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> info(
        XRRGetMonitors(display, root, True, &count));
    std::vector<Monitor> monitors;
    // `info` is tested too, since XRRGetMonitors may return null.
    for (int i = 0; info && i < count; ++i) {
        const XRRMonitorInfo& m = info.get()[i];
        monitors.push_back({{m.x, m.y, m.width, m.height}, m.primary != 0});
    }
    return monitors;
}

// A window manager that died leaves its properties behind; its check window
// names itself only while it lives.
bool managed(const Properties& x) {
    const Atom check = x.atom("_NET_SUPPORTING_WM_CHECK");
    const auto wm = x.read(x.root(), check, XA_WINDOW);
    // The empty test comes first: it guards wm[0], and keeps two missing properties from comparing
    // equal.
    return !wm.empty() && x.read(wm[0], check, XA_WINDOW) == wm;
}

std::optional<Rect> readWorkArea(const Properties& x) {
    const auto area = x.ofRoot("_NET_WORKAREA", XA_CARDINAL);
    const auto current = x.ofRoot("_NET_CURRENT_DESKTOP", XA_CARDINAL);
    // The work area property holds x, y, width and height for each desktop in turn, so desktop 2
    // starts at item 8 and needs at least 12 items. Without a current desktop the first one is
    // used; a list too short for the desktop gives no area.
    const std::size_t at = 4 * std::size_t{current.empty() ? 0 : current[0]};
    if (area.size() < at + 4)
        return std::nullopt;
    return Rect{asInt(area[at]), asInt(area[at + 1]), asInt(area[at + 2]),
                asInt(area[at + 3])};
}

// Every managed window's struts, docks' and panels' alike; the older
// _NET_WM_STRUT runs along its whole edge. Asked for all at once.
std::vector<Strut> readStruts(const Properties& x, const Rect& screen) {
    const Atom partial = x.atom("_NET_WM_STRUT_PARTIAL");
    const Atom whole = x.atom("_NET_WM_STRUT");
    std::vector<Strut> struts;
    if (partial == None && whole == None)
        return struts;
    const auto clients = x.ofRoot("_NET_CLIENT_LIST", XA_WINDOW);
    std::vector<x11::PropertyRequest> asked;
    for (const std::uint32_t client : clients) {
        // Two requests for each client, partial then whole, so the loop below finds a client's
        // pair at i and i + 1.
        asked.push_back(x.ask(client, partial, XA_CARDINAL));
        asked.push_back(x.ask(client, whole, XA_CARDINAL));
    }
    for (std::size_t i = 0; i < asked.size(); i += 2) {
        const auto p = Properties::answer(asked[i], XA_CARDINAL);
        const auto w = Properties::answer(asked[i + 1], XA_CARDINAL);
        Strut s;
        // The partial strut wins when a window has both. Its twelve items are the widths reserved
        // at left, right, top and bottom, then a start and an end along each of those edges.
        if (p.size() >= 12) {
            s = {asInt(p[0]), asInt(p[1]), asInt(p[2]),  asInt(p[3]),
                 asInt(p[4]), asInt(p[5]), asInt(p[6]),  asInt(p[7]),
                 asInt(p[8]), asInt(p[9]), asInt(p[10]), asInt(p[11])};
        } else if (w.size() >= 4) {
            // The ends are inclusive, so on a screen 1080 high the left and right struts run from
            // 0 to 1079.
            const int lastY = screen.height - 1, lastX = screen.width - 1;
            s = {asInt(w[0]), asInt(w[1]), asInt(w[2]), asInt(w[3]), 0, lastY, 0, lastY,
                 0,           lastX,       0,           lastX};
        } else {
            // A window with neither property, or with too few items, reserves nothing.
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
    // A failed request yields a null reply and an allocated error; this takes the error over so
    // that it is released on every path.
    Reply<xcb_generic_error_t> dropped(error);
    // With the pointer on another X screen, the coordinates would be relative to that screen's
    // root.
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
    // The size from when the connection opened may be outdated, but it still gives callers a
    // screen to work with.
    return {0, 0, DisplayWidth(display, DefaultScreen(display)),
            DisplayHeight(display, DefaultScreen(display))};
}

} // namespace

Desk readDesk(Display* display) {
    Desk desk;
    const ::Window root = DefaultRootWindow(display);
    xcb_connection_t* connection = XGetXCBConnection(display);
    const auto xroot = static_cast<xcb_window_t>(root);
    // Read before the struts, which need its width and height for edges reserved in full.
    desk.screen = readScreen(display, connection, xroot);
    desk.monitors = readMonitors(display, root);
    desk.pointer = readPointer(connection, xroot);
    const Properties x(display);
    // Properties left by a dead window manager are ignored, so the work area and the struts keep
    // their defaults.
    if (managed(x)) {
        desk.workArea = readWorkArea(x);
        desk.struts = readStruts(x, desk.screen);
    }
    return desk;
}

} // namespace ui::detail
