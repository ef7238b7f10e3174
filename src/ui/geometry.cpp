#include "ui/geometry.h"

#include "ui/compat.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

namespace ui::detail {

namespace {

// The window manager is to put the centre of its frame where the window's
// own centre would be (ICCCM's CenterGravity), so that the frame is centred
// whatever its size: only the manager knows that before the window is
// mapped (KWin answers no _NET_REQUEST_FRAME_EXTENTS), and a window moved
// once it is framed would be seen to jump. Without a manager the window
// itself is centred.
void gravitateFromCentre(GLFWwindow* window) {
    if (!compat::hasX11Display())
        return;
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    XSizeHints* hints = XAllocSizeHints();
    if (!hints)
        return;
    long supplied = 0;
    XGetWMNormalHints(display, handle, hints, &supplied);
    hints->flags |= PPosition | PWinGravity;
    hints->win_gravity = CenterGravity;
    XSetWMNormalHints(display, handle, hints);
    XFree(hints);
}

} // namespace

Point centredOn(const Rect& area, int width, int height) {
    return {area.x + std::max((area.width - width) / 2, 0),
            area.y + std::max((area.height - height) / 2, 0)};
}

float Geometry::initialScale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

Rect Geometry::frame() const {
    Rect r;
    glfwGetWindowPos(window_, &r.x, &r.y);
    glfwGetWindowSize(window_, &r.width, &r.height);
    return r;
}

void Geometry::attach(GLFWwindow* window, int defaultWidth, int defaultHeight) {
    window_ = window;
    float yscale = 1.0f;
    glfwGetWindowContentScale(window_, &scale_, &yscale);
    if (!(scale_ > 0.0f))
        scale_ = 1.0f;
    width_ = static_cast<int>(std::lround(defaultWidth * scale_));
    height_ = static_cast<int>(std::lround(defaultHeight * scale_));
    glfwSetWindowSize(window_, width_, height_);
}

void Geometry::resize(int width, int height) {
    width_ = std::max(static_cast<int>(std::lround(width * scale_)), minWidth_);
    height_ = std::max(static_cast<int>(std::lround(height * scale_)), minHeight_);
    glfwSetWindowSize(window_, width_, height_);
}

void Geometry::centerOnScreen() {
    centred_ = true;
    if (glfwGetWindowAttrib(window_, GLFW_VISIBLE))
        placeCentred();
}

void Geometry::beforeMapping() {
    if (centred_)
        placeCentred();
}

// The work area is the current desktop's _NET_WORKAREA within the monitor,
// or the monitor without a window manager; read now, since a dock may have
// come or gone since start-up.
void Geometry::placeCentred() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor)
        return;
    Rect area;
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    const Point at = centredOn(area, width_, height_);
    // Before the move: a shown window's move is read with the new gravity.
    gravitateFromCentre(window_);
    glfwSetWindowPos(window_, at.x, at.y);
}

void Geometry::followContent(float minWidth, float minHeight) {
    const int width = static_cast<int>(std::ceil(minWidth));
    const int height = static_cast<int>(std::ceil(minHeight));
    if (width == minWidth_ && height == minHeight_)
        return;
    minWidth_ = width;
    minHeight_ = height;
    glfwSetWindowSizeLimits(window_, minWidth_, minHeight_, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (width_ < minWidth_ || height_ < minHeight_) {
        width_ = std::max(width_, minWidth_);
        height_ = std::max(height_, minHeight_);
        glfwSetWindowSize(window_, width_, height_);
    }
}

} // namespace ui::detail
