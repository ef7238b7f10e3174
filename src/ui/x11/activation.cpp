#include "ui/x11/activation.h"

#include "ui/x11/requests.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace ui::detail {

namespace {

// The 32-bit items of a property of `type` (none when it has another).
std::vector<unsigned long> readWords(Display* display, ::Window window, Atom property, Atom type) {
    const x11::Property p = x11::readProperty(display, window, property, type);
    if (p.type != type)
        return {};
    const auto items = p.words();
    return {items.begin(), items.end()};
}

} // namespace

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
    x11::ErrorTrap trap(d);
    XWindowAttributes state{};
    if (!XGetWindowAttributes(d, target, &state))
        return;
    const Atom activate = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    // A window manager that died leaves its properties behind; its check
    // window names itself only while it lives.
    auto wm = readWords(d, root, check, XA_WINDOW);
    if (!wm.empty() && readWords(d, wm[0], check, XA_WINDOW) == wm) {
        auto supported = readWords(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM);
        managed = std::find(supported.begin(), supported.end(), activate) != supported.end();
    }
    if (managed) {
        x11::sendClientMessage(d, root, SubstructureNotifyMask | SubstructureRedirectMask, target,
                               activate, {1, static_cast<long>(timestamp), 0, 0, 0});
    } else if (state.map_state == IsViewable) {
        XRaiseWindow(d, target);
        XSetInputFocus(d, target, RevertToParent, timestamp);
    }
    XFlush(d);
}

} // namespace ui::detail
