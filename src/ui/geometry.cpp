#include "ui/geometry.h"

#include "ui/compat.h"
#include "ui/x11/desk.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <numeric>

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

bool contains(const Rect& r, const Point& p) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

std::optional<Rect> intersection(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

bool overlaps(const Rect& a, const Rect& b) {
    return intersection(a, b).has_value();
}

// Cuts from `area` each strip of the strut that reaches onto `monitor`.
// Struts are measured from the whole screen's edges, not the monitor's.
Rect leaveOut(const Rect& area, const Rect& monitor, const Strut& s, const Rect& screen) {
    int left = area.x, top = area.y;
    int right = area.x + area.width, bottom = area.y + area.height;
    const int screenRight = screen.x + screen.width, screenBottom = screen.y + screen.height;
    const auto along = [](int start, int end) { return end - start + 1; };
    if (s.left > 0 &&
        overlaps(monitor, {screen.x, s.leftStartY, s.left, along(s.leftStartY, s.leftEndY)}))
        left = std::max(left, screen.x + s.left);
    if (s.right > 0 && overlaps(monitor, {screenRight - s.right, s.rightStartY, s.right,
                                          along(s.rightStartY, s.rightEndY)}))
        right = std::min(right, screenRight - s.right);
    if (s.top > 0 &&
        overlaps(monitor, {s.topStartX, screen.y, along(s.topStartX, s.topEndX), s.top}))
        top = std::max(top, screen.y + s.top);
    if (s.bottom > 0 && overlaps(monitor, {s.bottomStartX, screenBottom - s.bottom,
                                           along(s.bottomStartX, s.bottomEndX), s.bottom}))
        bottom = std::min(bottom, screenBottom - s.bottom);
    // A strut that would leave nothing is a broken one.
    if (right <= left || bottom <= top)
        return area;
    return {left, top, right - left, bottom - top};
}

} // namespace

Point centredOn(const Rect& area, int width, int height) {
    return {area.x + std::max((area.width - width) / 2, 0),
            area.y + std::max((area.height - height) / 2, 0)};
}

Rect monitorAt(const Desk& desk) {
    const std::vector<Monitor>& all = desk.monitors;
    if (all.empty())
        return desk.screen;
    const auto holdsPointer = [&desk](const Monitor& m) {
        return desk.pointer && contains(m.area, *desk.pointer);
    };
    // Mirrored monitors overlap: the primary one of them first.
    auto at = std::find_if(all.begin(), all.end(),
                           [&](const Monitor& m) { return m.primary && holdsPointer(m); });
    if (at == all.end())
        at = std::find_if(all.begin(), all.end(), holdsPointer);
    if (at == all.end())
        at = std::find_if(all.begin(), all.end(), [](const Monitor& m) { return m.primary; });
    return at != all.end() ? at->area : all.front().area;
}

Rect workAreaAt(const Desk& desk) {
    const Rect monitor = monitorAt(desk);
    // One left behind for another layout of the monitors may miss this one.
    const Rect area =
        desk.workArea ? intersection(monitor, *desk.workArea).value_or(monitor) : monitor;
    return std::accumulate(desk.struts.begin(), desk.struts.end(), area,
                           [&](const Rect& left, const Strut& strut) {
                               return leaveOut(left, monitor, strut, desk.screen);
                           });
}

Point placeOn(const Desk& desk, int width, int height) {
    return centredOn(workAreaAt(desk), width, height);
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

// Read now, since the pointer may have moved and a dock may have come or
// gone since start-up. Elsewhere than on X11, GLFW's primary monitor.
void Geometry::placeCentred() {
    Point at;
    if (compat::hasX11Display()) {
        at = placeOn(readDesk(glfwGetX11Display()), width_, height_);
    } else if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        Rect area;
        glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
        at = centredOn(area, width_, height_);
    } else {
        return;
    }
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
